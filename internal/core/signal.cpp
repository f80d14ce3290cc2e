#include "core/signal.h"

#include <atomic>

namespace saldex::core {

// The fired flag changes under the context tree's lock, so a waiter wakes for the signal
// and for its context's end alike, without polling.
struct Signal::State {
    std::atomic<bool> fired = false;
    // Cancelled when the signal fires: its hooks are the signal's.
    Context hooks = Context::withCancel(Context::background());
};

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::fire() const {
    // A waiter may destroy this Signal as soon as it wakes: hold the state, not `this`.
    auto s = s_;
    Context::notifyWaiters([&s] { s->fired = true; });
    s->hooks.cancel();
}

bool Signal::fired() const { return s_->fired; }

Context::CancelHook Signal::onFire(std::function<void()> fn) const { return s_->hooks.onCancel(std::move(fn)); }

bool Signal::wait(const Context& ctx) const {
    return ctx.waitUntil([this] { return s_->fired.load(); });
}

}  // namespace saldex::core
