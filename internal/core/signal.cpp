#include "core/signal.h"

#include <condition_variable>
#include <mutex>

namespace saldex::core {

struct Signal::State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
};

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::fire() const {
    {
        std::lock_guard lk(s_->mu);
        s_->fired = true;
    }
    s_->cv.notify_all();
}

bool Signal::fired() const {
    std::lock_guard lk(s_->mu);
    return s_->fired;
}

bool Signal::wait(const Context& ctx) const {
    // Short slices so a context's cancel is noticed without a shared condition variable.
    constexpr auto slice = std::chrono::milliseconds(20);
    std::unique_lock lk(s_->mu);
    while (!s_->fired) {
        if (ctx.done()) return false;
        auto until = Clock::now() + slice;
        if (auto d = ctx.deadline(); d && *d < until) until = *d;
        s_->cv.wait_until(lk, until);
    }
    return true;
}

}  // namespace saldex::core
