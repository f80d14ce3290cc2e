#include <fmt/chrono.h>

#include "app/events.h"
#include "app/service.h"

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

void Service::notifyLater(std::string title, std::string body) {
    runtime_->post([shell = shell_, title = std::move(title), body = std::move(body)] { shell->notify(title, body); },
                   core::Runtime::Lane::local, core::Runtime::Admission::always);
}

void Service::onTunnelAttempt(int64_t tunnelId, const frp::Attempt& attempt) {
    TunnelAttemptEvent ev{tunnelId, attempt.ok, attempt.reason, utcNow()};
    {
        std::lock_guard lk(attemptsMu_);
        if (ev.ok)
            failedAttempts_.erase(tunnelId);
        else
            failedAttempts_[tunnelId] = ev;
        // Emitted under the lock, so the page hears the attempts in the order they are kept.
        shell_->emit(kEventTunnelAttempt, ev);
    }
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
    shell_->emit(kEventTunnelState, state);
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
