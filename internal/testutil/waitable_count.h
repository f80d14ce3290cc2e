#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace saldex::testutil {

// A count that threads raise and a test waits on. Built on a condition variable, because
// waits on std::atomic (and std::latch) hung core_test now and then under wine with the
// GCC 12 mingw runtime.
class WaitableCount {
public:
    void add() {
        {
            std::lock_guard lk(mu_);
            ++n_;
        }
        cv_.notify_all();
    }
    // True once the count has reached n; false when the timeout passed first.
    bool waitFor(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return n_ >= n; });
    }
    int value() {
        std::lock_guard lk(mu_);
        return n_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace saldex::testutil
