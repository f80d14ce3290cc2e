#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace saldex::core {

// Every state shares one mutex and condition variable: contexts are few and
// short-lived, and a single lock makes cancel propagation to children and
// waiting on any ancestor's end simple and race-free.
namespace {
std::mutex& treeMu() {
    static std::mutex m;
    return m;
}
std::condition_variable& treeCv() {
    static std::condition_variable cv;
    return cv;
}
}  // namespace

// A hook runs under its own mutex, so that unhooking waits for a call in progress
// and no call starts afterwards.
struct Context::CancelHook::Entry {
    std::mutex mu;
    std::function<void()> fn;  // empty once unhooked or called
    void call() {
        std::lock_guard lk(mu);
        if (fn) std::exchange(fn, nullptr)();
    }
};

struct Context::State {
    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;  // effective: min with the parent's
    bool cancelled = false;                     // guarded by treeMu
    // Hooks of this context and of its descendants: a cancel here reaches them all.
    std::vector<std::shared_ptr<CancelHook::Entry>> hooks;  // guarded by treeMu

    bool cancelledLocked() const {
        for (const State* s = this; s != nullptr; s = s->parent.get()) {
            if (s->cancelled) return true;
        }
        return false;
    }
};

Error cancelledError() { return Error("operace byla zrušena", ErrorKind::Cancelled); }
Error deadlineError() { return Error("vypršel časový limit", ErrorKind::DeadlineExceeded); }

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
    auto s = std::make_shared<State>();
    s->parent = parent.s_;
    s->deadline = parent.s_->deadline ? std::min(*parent.s_->deadline, deadline) : deadline;
    return Context(std::move(s));
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
}

Context Context::withCancel(const Context& parent) {
    auto s = std::make_shared<State>();
    s->parent = parent.s_;
    s->deadline = parent.s_->deadline;
    return Context(std::move(s));
}

void Context::cancel() const {
    std::vector<std::shared_ptr<CancelHook::Entry>> hooks;
    {
        std::lock_guard lk(treeMu());
        s_->cancelled = true;
        hooks = s_->hooks;
    }
    treeCv().notify_all();
    for (const auto& h : hooks) h->call();
}

Context::CancelHook Context::onCancel(std::function<void()> fn) const {
    auto entry = std::make_shared<CancelHook::Entry>();
    entry->fn = std::move(fn);
    bool already;
    {
        std::lock_guard lk(treeMu());
        already = s_->cancelledLocked();
        if (!already) {
            for (State* s = s_.get(); s != nullptr; s = s->parent.get()) s->hooks.push_back(entry);
        }
    }
    if (already) entry->call();
    return CancelHook(s_, entry);
}

Context::CancelHook::~CancelHook() {
    if (!e_) return;  // moved from
    {
        std::lock_guard lk(treeMu());
        for (State* s = s_.get(); s != nullptr; s = s->parent.get()) std::erase(s->hooks, e_);
    }
    std::lock_guard lk(e_->mu);
    e_->fn = nullptr;
}

std::optional<Error> Context::err() const {
    bool cancelled;
    {
        std::lock_guard lk(treeMu());
        cancelled = s_->cancelledLocked();
    }
    if (cancelled) return cancelledError();
    if (s_->deadline && Clock::now() >= *s_->deadline) return deadlineError();
    return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

std::optional<Clock::time_point> Context::deadline() const { return s_->deadline; }

std::optional<Clock::duration> Context::remaining() const {
    if (!s_->deadline) return std::nullopt;
    auto left = *s_->deadline - Clock::now();
    return std::max(left, Clock::duration::zero());
}

bool Context::waitFor(Clock::duration timeout) const {
    auto until = Clock::now() + timeout;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    std::unique_lock lk(treeMu());
    treeCv().wait_until(lk, until, [&] { return s_->cancelledLocked(); });
    if (s_->cancelledLocked()) return true;
    lk.unlock();
    return s_->deadline && Clock::now() >= *s_->deadline;
}

bool Context::waitUntil(const std::function<bool()>& ready) const {
    std::unique_lock lk(treeMu());
    auto over = [&] { return ready() || s_->cancelledLocked(); };
    if (s_->deadline) {
        treeCv().wait_until(lk, *s_->deadline, over);
    } else {
        treeCv().wait(lk, over);
    }
    return ready();
}

void Context::notifyWaiters(const std::function<void()>& change) {
    {
        std::lock_guard lk(treeMu());
        change();
    }
    treeCv().notify_all();
}

void Context::wait() const {
    while (!waitFor(std::chrono::hours(1))) {
    }
}

}  // namespace saldex::core
