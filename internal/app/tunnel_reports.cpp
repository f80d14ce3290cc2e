#include "app/tunnel_reports.h"

#include <fmt/chrono.h>

#include "log/log.h"

namespace saldex::app {

namespace {

std::string utcNow() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

}  // namespace

TunnelReports::TunnelReports(Emit emit) : emit_(std::move(emit)) {}

void TunnelReports::attempt(int64_t tunnelId, const std::string& name, const frp::Attempt& attempt) {
    TunnelAttemptEvent ev{tunnelId, attempt.ok, attempt.reason, utcNow()};
    std::lock_guard lk(mu_);
    // A client retrying against a server that stays down repeats its reason: logged once.
    auto kept = failed_.find(tunnelId);
    if (ev.ok)
        log::info(name + ": spojení se serverem frp navázáno");
    else if (kept == failed_.end() || kept->second.message != ev.message)
        log::warning(name + ": pokus o spojení se serverem frp selhal: " + ev.message);
    if (ev.ok)
        failed_.erase(tunnelId);
    else
        failed_[tunnelId] = ev;
    // Emitted under the lock, so the page hears the attempts in the order they are kept.
    emit_(kEventTunnelAttempt, ev);
}

void TunnelReports::registered(int64_t tunnelId, const std::string& name, bool registered) {
    std::lock_guard lk(mu_);
    // The client tells each change of its set of proxies; the page hears only "all or not".
    if (registered_.contains(tunnelId) == registered) return;
    if (registered)
        registered_.insert(tunnelId);
    else
        registered_.erase(tunnelId);
    log::info(name + (registered ? ": frp server přijal proxy tunelu" : ": frp server už proxy tunelu neobsluhuje"));
    emit_(kEventTunnelRegistered, TunnelRegisteredEvent{tunnelId, registered});
}

void TunnelReports::stateChanged(const tunnel::State& state) {
    std::lock_guard lk(mu_);
    // A client starts afresh or has ended: its attempts no longer tell anything.
    if (state.status == tunnel::Status::Starting || state.status == tunnel::Status::Stopped)
        failed_.erase(state.tunnelId);
    // Nor does its registration, once it no longer runs.
    if (state.status != tunnel::Status::Running) registered_.erase(state.tunnelId);
}

bool TunnelReports::isRegistered(int64_t tunnelId) {
    std::lock_guard lk(mu_);
    return registered_.contains(tunnelId);
}

std::optional<TunnelAttemptEvent> TunnelReports::failedAttempt(int64_t tunnelId) {
    std::lock_guard lk(mu_);
    auto it = failed_.find(tunnelId);
    if (it == failed_.end()) return std::nullopt;
    return it->second;
}

TunnelVM TunnelReports::view(const api::PohodaTunnel& t, bool running) {
    // Held counts as running, even while its client is still starting.
    TunnelVM vm = tunnelVm(t, running);
    vm.registered = running && isRegistered(t.id);
    if (auto failed = failedAttempt(t.id)) {
        vm.lastError = failed->message;
        vm.lastErrorAt = failed->at;
    }
    return vm;
}

}  // namespace saldex::app
