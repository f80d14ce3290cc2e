#include "core/runtime.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>

#include "core/signal.h"

namespace saldex::core {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TimersRunOnOneIoThreadAndBlockingWorkOnThePool) {
    Runtime rt(2, 4);
    Signal timerRan, taskRan;
    std::thread::id timerThread, taskThread;
    asio::steady_timer timer(rt.io(), 10ms);
    timer.async_wait([&](const asio::error_code&) {
        timerThread = std::this_thread::get_id();
        // The io thread hands blocking work to the pool.
        ASSERT_TRUE(rt.post([&] {
            taskThread = std::this_thread::get_id();
            taskRan.fire();
        }));
        timerRan.fire();
    });
    auto limit = Context::withTimeout(Context::background(), 10s);
    ASSERT_TRUE(timerRan.wait(limit));
    ASSERT_TRUE(taskRan.wait(limit));
    EXPECT_NE(timerThread, std::this_thread::get_id());
    EXPECT_NE(taskThread, timerThread);
}

// A switch-off or a settings call must not wait behind slow requests, however many queue.
TEST(Runtime, LocalWorkIsNeverQueuedBehindTheNetworkLane) {
    // Before the runtime: its threads, joined when it goes, wait on these to the end.
    Signal started, release, localRan;
    Runtime rt(1, 1);
    ASSERT_TRUE(rt.post([&] {
        started.fire();
        release.wait(Context::background());
    }));
    auto limit = Context::withTimeout(Context::background(), 10s);
    ASSERT_TRUE(started.wait(limit));
    ASSERT_TRUE(rt.post([] {}));
    EXPECT_FALSE(rt.post([] {})) << "the network lane is full";
    ASSERT_TRUE(rt.post([&] { localRan.fire(); }, Runtime::Lane::local));
    EXPECT_TRUE(localRan.wait(limit)) << "local work runs while the network lane is held";
    release.fire();
}

TEST(Runtime, StopJoinsBothAndDropsWhatIsLeft) {
    Runtime rt(1, 4);
    std::atomic<bool> late{false};
    asio::steady_timer timer(rt.io(), std::chrono::hours(1));
    timer.async_wait([&](const asio::error_code&) { late = true; });
    Signal inTask;
    // Stop from one of the runtime's own threads: it joins the others and returns.
    ASSERT_TRUE(rt.post([&] {
        rt.stop();
        inTask.fire();
    }));
    ASSERT_TRUE(inTask.wait(Context::withTimeout(Context::background(), 10s)));
    EXPECT_FALSE(rt.post([] {}));
    EXPECT_FALSE(rt.post([] {}, Runtime::Lane::local));
    asio::post(rt.io(), [&] { late = true; });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(late);
    rt.stop();
}

}  // namespace
}  // namespace saldex::core
