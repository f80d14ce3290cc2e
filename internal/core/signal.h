#pragma once

#include <memory>

#include "core/context.h"

namespace saldex::core {

// Fires once and stays fired; any number of waiters. Copies share the state.
class Signal {
public:
    Signal();
    void fire() const;
    bool fired() const;
    // True when the signal fired, false when the context ended first.
    bool wait(const Context& ctx) const;
    // Calls fn once when the signal fires (at once, on this thread, when it has), on the
    // firing thread; fn must not block. Unhooking is as with Context::onCancel.
    [[nodiscard]] Context::CancelHook onFire(std::function<void()> fn) const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace saldex::core
