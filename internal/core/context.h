#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace saldex::core {

using Clock = std::chrono::steady_clock;

// A deadline plus a cancel signal, handed down to every blocking call.
// Copies share the same state; a child ends when its parent ends.
// The errors of an ended context, in the user's words.
Error cancelledError();
Error deadlineError();

class Context {
public:
    // Never ends on its own.
    static Context background();
    static Context withTimeout(const Context& parent, Clock::duration timeout);
    static Context withDeadline(const Context& parent, Clock::time_point deadline);
    static Context withCancel(const Context& parent);

    // Ends this context and all its children; harmless when already ended.
    void cancel() const;

    bool done() const;
    // The reason once done: DeadlineExceeded or Cancelled.
    std::optional<Error> err() const;
    std::optional<Clock::time_point> deadline() const;
    // Time left before the deadline (zero when passed), or nullopt without one.
    std::optional<Clock::duration> remaining() const;

    // Sleeps until the context ends or the timeout passes; true when it ended.
    bool waitFor(Clock::duration timeout) const;
    // Sleeps until the context ends.
    void wait() const;

    // Waits until ready() holds, the context ends or its deadline passes, woken by
    // notification only: ready is checked under the lock that cancel() takes, so whoever
    // makes it true must do so inside notifyWaiters. True when ready() held.
    bool waitUntil(const std::function<bool()>& ready) const;
    // Runs change under that lock, then wakes every waiter.
    static void notifyWaiters(const std::function<void()>& change);

    // Calls fn once when this context or an ancestor is cancelled (at once, on this
    // thread, when it already is), so that a wait outside the context's own (a socket
    // poll) can be woken. fn runs on the cancelling thread and must not block. Destroying
    // the registration unhooks fn; once the destructor returns fn neither runs nor will.
    // A deadline does not call fn: whoever waits knows the deadline already.
    class CancelHook;
    [[nodiscard]] CancelHook onCancel(std::function<void()> fn) const;

    struct State;

private:
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

class Context::CancelHook {
public:
    struct Entry;
    CancelHook(CancelHook&&) noexcept = default;
    CancelHook& operator=(CancelHook&&) = delete;
    CancelHook(const CancelHook&) = delete;
    ~CancelHook();

private:
    friend class Context;
    CancelHook(std::shared_ptr<State> s, std::shared_ptr<Entry> e) : s_(std::move(s)), e_(std::move(e)) {}
    std::shared_ptr<State> s_;
    std::shared_ptr<Entry> e_;
};

}  // namespace saldex::core
