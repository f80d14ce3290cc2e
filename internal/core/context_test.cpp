#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/signal.h"
#include "testutil/waitable_count.h"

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

TEST(ContextOnCancel, RunsOnceOnTheCancelOfItselfOrAnAncestor) {
    struct Case {
        const char* name;
        bool cancelParent, cancelBefore;
    };
    for (const Case c : {Case{"self", false, false}, Case{"ancestor", true, false},
                         Case{"already cancelled", true, true}}) {
        SCOPED_TRACE(c.name);
        auto parent = Context::withCancel(Context::background());
        auto ctx = Context::withTimeout(Context::withCancel(parent), 1h);
        const Context& cancelled = c.cancelParent ? parent : ctx;
        if (c.cancelBefore) cancelled.cancel();
        int calls = 0;
        auto hook = ctx.onCancel([&] { ++calls; });
        EXPECT_EQ(calls, c.cancelBefore ? 1 : 0);
        cancelled.cancel();
        cancelled.cancel();
        EXPECT_EQ(calls, 1);
    }
}

TEST(ContextOnCancel, NotCalledForADeadlineOrASiblingOrAfterUnhooking) {
    auto parent = Context::withCancel(Context::background());
    auto ctx = Context::withCancel(parent);
    auto sibling = Context::withCancel(parent);
    auto expiring = Context::withTimeout(parent, 1ms);
    std::atomic<int> calls{0};
    {
        auto siblingHook = ctx.onCancel([&] { ++calls; });
        auto deadlineHook = expiring.onCancel([&] { ++calls; });
        sibling.cancel();
        EXPECT_TRUE(expiring.waitFor(10s));
        EXPECT_EQ(calls, 0);
    }
    parent.cancel();  // both hooks are gone
    EXPECT_EQ(calls, 0);
}

TEST(ContextOnCancel, UnhookingWaitsForACallInProgress) {
    auto ctx = Context::withCancel(Context::background());
    testutil::WaitableCount inside;
    std::atomic<bool> finished{false};
    std::thread canceller;
    {
        auto hook = ctx.onCancel([&] {
            inside.add();
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
        canceller = std::thread([&] { ctx.cancel(); });
        EXPECT_TRUE(inside.waitFor(1));
    }  // the hook's owner goes away while the hook runs
    EXPECT_TRUE(finished);
    canceller.join();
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

TEST(Signal, OnFireCallsOnceAndNotAfterUnhooking) {
    Signal s;
    std::atomic<int> early{0}, unhooked{0}, late{0};
    auto hook = s.onFire([&] { ++early; });
    { auto gone = s.onFire([&] { ++unhooked; }); }
    std::thread firer([&] { s.fire(); });
    firer.join();
    s.fire();
    auto after = s.onFire([&] { ++late; });  // fired already: at once, on this thread
    EXPECT_EQ(early, 1);
    EXPECT_EQ(unhooked, 0);
    EXPECT_EQ(late, 1);
}

TEST(Signal, AWaiterMayDestroyItAsSoonAsItWakes) {
    // A "done" signal owned by the waiter: fire() must not touch the object once a
    // waiter can see it fired. ASan reports the use after free this catches.
    for (int i = 0; i < 200; ++i) {
        auto done = std::make_unique<Signal>();
        std::thread firer([s = done.get()] { s->fire(); });
        EXPECT_TRUE(done->wait(Context::withTimeout(Context::background(), 10s)));
        done.reset();
        firer.join();
    }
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
