#include <fmt/chrono.h>

#include "app/events.h"
#include "app/service.h"
#include "log/log.h"

namespace saldex::app {

namespace {

std::string utcNow() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

}  // namespace

std::string Service::tunnelLabel(int64_t tunnelId) {
    std::lock_guard lk(labelsMu_);
    auto it = tunnelLabels_.find(tunnelId);
    return it == tunnelLabels_.end() ? "" : it->second;
}

std::string Service::tunnelLogName(int64_t tunnelId) {
    std::string label = tunnelLabel(tunnelId);
    return label.empty() ? fmt::format("tunel {}", tunnelId) : fmt::format("tunel {} ({})", tunnelId, label);
}

void Service::notifyLater(std::string title, std::string body) {
    runtime_->post([shell = shell_, title = std::move(title), body = std::move(body)] { shell->notify(title, body); },
                   core::Runtime::Lane::local, core::Runtime::Admission::always);
}

void Service::onTunnelAttempt(int64_t tunnelId, const frp::Attempt& attempt) {
    TunnelAttemptEvent ev{tunnelId, attempt.ok, attempt.reason, utcNow()};
    std::string name = tunnelLogName(tunnelId);
    {
        std::lock_guard lk(attemptsMu_);
        // A client retrying against a server that stays down repeats its reason: logged once.
        auto kept = failedAttempts_.find(tunnelId);
        if (ev.ok)
            log::info(name + ": spojení se serverem frp navázáno");
        else if (kept == failedAttempts_.end() || kept->second.message != ev.message)
            log::warning(name + ": pokus o spojení se serverem frp selhal: " + ev.message);
        if (ev.ok)
            failedAttempts_.erase(tunnelId);
        else
            failedAttempts_[tunnelId] = ev;
        // Emitted under the lock, so the page hears the attempts in the order they are kept.
        shell_->emit(kEventTunnelAttempt, ev);
    }
}

void Service::onTunnelRegistered(int64_t tunnelId, bool registered) {
    std::string name = tunnelLogName(tunnelId);
    std::lock_guard lk(attemptsMu_);
    // The client tells each change of its set of proxies; the page hears only "all or not".
    if (registered_.contains(tunnelId) == registered) return;
    if (registered)
        registered_.insert(tunnelId);
    else
        registered_.erase(tunnelId);
    log::info(name + (registered ? ": frp server přijal proxy tunelu" : ": frp server už proxy tunelu neobsluhuje"));
    shell_->emit(kEventTunnelRegistered, TunnelRegisteredEvent{tunnelId, registered});
}

bool Service::tunnelRegistered(int64_t tunnelId) {
    std::lock_guard lk(attemptsMu_);
    return registered_.contains(tunnelId);
}

std::optional<TunnelAttemptEvent> Service::failedAttempt(int64_t tunnelId) {
    std::lock_guard lk(attemptsMu_);
    auto it = failedAttempts_.find(tunnelId);
    if (it == failedAttempts_.end()) return std::nullopt;
    return it->second;
}

void Service::onTunnelEvent(const tunnel::State& state) {
    // A client starts afresh or has ended: its attempts no longer tell anything.
    if (state.status == tunnel::Status::Starting || state.status == tunnel::Status::Stopped) {
        std::lock_guard lk(attemptsMu_);
        failedAttempts_.erase(state.tunnelId);
    }
    // Nor does its registration, once it no longer runs.
    if (state.status != tunnel::Status::Running) {
        std::lock_guard lk(attemptsMu_);
        registered_.erase(state.tunnelId);
    }
    shell_->emit(kEventTunnelState, state);
    std::string line = fmt::format("{}: stav {}", tunnelLogName(state.tunnelId), tunnel::toString(state.status));
    if (!state.message.empty()) line += " — " + state.message;
    // A stop while the agent ends keeps the tunnel for the next start.
    if (state.status == tunnel::Status::Stopped && lifetime_.done()) line += " (agent končí)";
    if (state.status == tunnel::Status::Error)
        log::error(line);
    else
        log::info(line);
    if (state.status == tunnel::Status::Error) {
        std::string label = tunnelLabel(state.tunnelId);
        std::string title = label.empty() ? "Připojení přerušeno" : label + " — připojení přerušeno";
        std::string body = state.message.empty() ? "Připojení k Saldexu bylo přerušeno." : state.message;
        notifyLater(std::move(title), std::move(body));
    }
    // The list is what the user wants running: a stop because the agent itself ends
    // (quit, log-off) keeps the tunnel for the next start; a failure or a stop the user
    // asked for drops it.
    if ((state.status == tunnel::Status::Error || state.status == tunnel::Status::Stopped) && !lifetime_.done()) {
        removeActiveTunnel(state.tunnelId);
    }
}

}  // namespace saldex::app
