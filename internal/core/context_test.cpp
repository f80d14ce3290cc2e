#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/signal.h"

namespace saldex::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
    auto ctx = Context::background();
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.deadline().has_value());
    EXPECT_FALSE(ctx.waitFor(5ms));
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
    auto ctx = Context::withTimeout(Context::background(), 20ms);
    EXPECT_FALSE(ctx.done());
    EXPECT_TRUE(ctx.waitFor(10s));
    ASSERT_TRUE(ctx.err().has_value());
    EXPECT_TRUE(ctx.err()->is(ErrorKind::DeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
    auto parent = Context::withTimeout(Context::background(), 1s);
    auto child = Context::withTimeout(parent, 1h);
    ASSERT_TRUE(child.deadline().has_value());
    EXPECT_EQ(*child.deadline(), *parent.deadline());
    auto shorter = Context::withTimeout(parent, 1ms);
    EXPECT_LT(*shorter.deadline(), *parent.deadline());
}

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
    auto parent = Context::withCancel(Context::background());
    auto child = Context::withTimeout(parent, 1h);
    auto grandchild = Context::withCancel(child);
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        parent.cancel();
    });
    EXPECT_TRUE(grandchild.waitFor(10s));
    t.join();
    ASSERT_TRUE(grandchild.err().has_value());
    EXPECT_TRUE(grandchild.err()->is(ErrorKind::Cancelled));
    EXPECT_TRUE(child.done());
}

TEST(Context, CancellingAChildLeavesTheParent) {
    auto parent = Context::withCancel(Context::background());
    auto child = Context::withCancel(parent);
    child.cancel();
    EXPECT_TRUE(child.done());
    EXPECT_FALSE(parent.done());
}

TEST(Signal, FiresOnceForEveryWaiter) {
    Signal s;
    EXPECT_FALSE(s.fired());
    std::vector<std::thread> waiters;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (s.wait(Context::withTimeout(Context::background(), 10s))) ++woke;
        });
    }
    s.fire();
    s.fire();  // harmless
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 4);
    EXPECT_TRUE(s.fired());
    EXPECT_TRUE(s.wait(Context::background()));  // stays fired
}

TEST(Signal, WaitEndsWithTheContext) {
    Signal s;
    auto ctx = Context::withCancel(Context::background());
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        ctx.cancel();
    });
    EXPECT_FALSE(s.wait(ctx));
    t.join();
    EXPECT_FALSE(s.wait(Context::withTimeout(Context::background(), 5ms)));
}

}  // namespace
}  // namespace saldex::core
