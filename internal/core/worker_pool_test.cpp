#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/signal.h"
#include "testutil/waitable_count.h"

namespace saldex::core {
namespace {

TEST(WorkerPool, RunsTasksOnItsThreadsAndRefusesWhenFull) {
    WorkerPool pool(2, 3);
    Signal release;
    testutil::WaitableCount busy;
    std::atomic<int> ran{0};
    // Two tasks occupy both threads; three more fill the queue; the sixth is refused.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.post([&] {
            busy.add();
            release.wait(Context::background());
            ++ran;
        }));
    }
    EXPECT_TRUE(busy.waitFor(2));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
    EXPECT_FALSE(pool.post([&] { ++ran; })) << "a full queue refuses at once";
    EXPECT_TRUE(pool.post([&] { ++ran; }, WorkerPool::Admission::always)) << "the agent's own work is never refused";
    release.fire();
    pool.stop();
    EXPECT_GE(ran.load(), 2);
    EXPECT_FALSE(pool.post([] {})) << "a stopped pool takes nothing";
    EXPECT_FALSE(pool.post([] {}, WorkerPool::Admission::always)) << "not even the agent's own work";
}

TEST(WorkerPool, StopDropsQueuedWorkAndCanBeCalledFromATask) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(1, 10);
        Signal release, stopped;
        ASSERT_TRUE(pool.post([&] {
            release.wait(Context::background());
            pool.stop();  // from its own thread: must not wait for itself
            stopped.fire();
        }));
        ASSERT_TRUE(pool.post([&] { ++ran; }));
        release.fire();
        EXPECT_TRUE(stopped.wait(Context::withTimeout(Context::background(), std::chrono::seconds(10))));
    }
    EXPECT_EQ(ran.load(), 0) << "queued work is dropped at stop";
}

}  // namespace
}  // namespace saldex::core
