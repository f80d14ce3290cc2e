// Switching a company's tunnel on and off.
#include <fmt/format.h>

#include "app/events.h"
#include "app/service.h"
#include "log/log.h"

namespace saldex::app {

namespace {
constexpr auto kActivateTimeout = std::chrono::seconds(120);
constexpr auto kPatchPortTimeout = std::chrono::seconds(30);

ActivateResult refused(std::string message) {
    ActivateResult r;
    r.message = std::move(message);
    return r;
}

// Whatever a withdrawn activation met on the way, the user's switch-off is the answer.
constexpr const char* kWithdrawn = "Propojení bylo mezitím vypnuto.";
}  // namespace

void to_json(nlohmann::json& j, const ActivateResult& r) {
    j = nlohmann::ordered_json{{"success", r.success},
                               {"message", r.message},
                               {"needsPortUpdate", r.needsPortUpdate},
                               {"currentPort", r.currentPort},
                               {"detectedPort", r.detectedPort}};
}

Result<ActivateResult> Service::activateTunnel(int64_t tunnelId) {
    auto pending = intents_.begin(tunnelId, lifetime_);
    auto r = activate(pending, tunnelId);
    if (pending.withdrawn()) r = refused(kWithdrawn);
    logActivation(tunnelId, r, false);
    return r;
}

void Service::logActivation(int64_t tunnelId, const Result<ActivateResult>& r, bool restored) {
    std::string what = fmt::format("{}: {}", restored ? "Obnovení" : "Aktivace", catalogue_.logName(tunnelId));
    if (!r)
        log::error(what + " — selhalo: " + r.error().text());
    else if (!r->success)
        log::warning(what + " — odmítnuto: " + r->message);
    else
        log::info(what + " — spuštěn");
}

Result<ActivateResult> Service::activate(const TunnelIntents::Pending& pending, int64_t tunnelId) {
    // One limit for every request of the call; the running tunnel outlives it.
    auto ctx = Context::withTimeout(pending.context(), kActivateTimeout);
    auto found = catalogue_.byId(ctx, tunnelId);
    if (!found) return core::fail(found.error());
    if (!*found) return refused("Tunel nebyl nalezen.");
    const api::PohodaTunnel& t = **found;
    catalogue_.rememberLabel(ctx, t);

    const int64_t stored = t.mserverLocalPort.value_or(0);
    auto [detected, startedExit] = mservers_.discover(ctx, t.ico.value_or(""), stored);
    if (detected > 0 && stored > 0 && detected != stored) {
        ActivateResult r = refused(
            fmt::format("mServer naslouchá na portu {}, ale v nastavení je {}.", detected, stored));
        r.needsPortUpdate = true;
        r.currentPort = stored;
        r.detectedPort = detected;
        return r;
    }
    const int64_t port = stored > 0 ? stored : detected;
    if (port <= 0) return refused("Není nastavený port mServeru. Upravte propojení (tužka) a uložte port.");

    tunnel::HealthCheck check;
    if (auto params = catalogue_.usableCredentials(ctx, t)) {
        params->port = port;
        auto tested = mserver::test(ctx, *params);
        if (!tested.ok) return refused(tested.message);
        check = [params = *params, tunnelId](const Context& limit) {
            auto tested = mserver::test(limit, params);
            if (!tested.ok)
                log::warning(fmt::format("Kontrola mServeru (tunel {}, port {}) selhala: {}", tunnelId, params.port,
                                         tested.message));
            return tested.ok;
        };
    } else {
        if (!mserver::portOpen(ctx, port))
            return refused(fmt::format(
                "mServer na portu {} neodpovídá. Zkontrolujte, že je Pohoda mServer spuštěný.", port));
        check = [port, tunnelId](const Context& limit) {
            bool open = mserver::portOpen(limit, port);
            if (!open) log::warning(fmt::format("Kontrola mServeru (tunel {}): port {} neodpovídá", tunnelId, port));
            return open;
        };
    }

    auto doc = api_->frpcConfig(ctx, tunnelId);
    if (!doc) return core::fail(doc.error());
    tunnel::StartOptions start;
    start.tunnelId = tunnelId;
    start.frpcToml = std::move(*doc);
    start.healthCheck = std::move(check);
    start.mserverStopped = std::move(startedExit);
    // Without a stored port the service's document cannot name the one found here.
    if (stored <= 0) start.localPort = port;
    Result<void> started;
    if (!intents_.commit(pending, [&] {
            started = tunnels_->start(std::move(start));
            if (started) state_.addActiveTunnel(tunnelId);
        })) {
        return refused(kWithdrawn);
    }
    if (!started) return core::fail(started.error());
    catalogue_.invalidate();
    return ActivateResult{true, "", false, 0, 0};
}

Result<ActivateResult> Service::activateTunnelWithPort(int64_t tunnelId, int64_t port) {
    // 0 stores nothing and activates with what the service has.
    if (port < 0 || port > 65535)
        return core::fail(fmt::format("Port {} není platný: zadejte číslo od 1 do 65535.", port),
                          core::ErrorKind::InvalidInput);
    api::TunnelPatch patch;
    if (port != 0) patch.mserverLocalPort = port;
    auto ctx = Context::withTimeout(lifetime_, kPatchPortTimeout);
    auto patched = api_->patchTunnel(ctx, tunnelId, patch);
    if (!patched) return core::fail(patched.error());
    catalogue_.invalidate();
    return activateTunnel(tunnelId);
}

void Service::deactivateTunnel(int64_t tunnelId) {
    log::info("Deaktivace: " + catalogue_.logName(tunnelId) + " — vypnul uživatel");
    intents_.withdraw(tunnelId);
    tunnels_->stop(tunnelId);
    // Also when the manager did not hold it: the user no longer wants it restored.
    state_.removeActiveTunnel(tunnelId);
    catalogue_.invalidate();
}

void Service::reconnectTunnels() {
    auto st = state_.load();
    if (!st.activeTunnels) return;
    // All registered at once, so a switch-off or sign-out before a tunnel's turn withdraws it too.
    std::vector<std::pair<int64_t, TunnelIntents::Pending>> restores;
    for (int64_t id : *st.activeTunnels) restores.emplace_back(id, intents_.begin(id, lifetime_));
    // One after another: each may start an mServer and wait for it.
    for (auto& [id, pending] : restores) {
        if (lifetime_.done()) return;
        if (pending.withdrawn()) continue;
        // A failure leaves the tunnel listed, to be tried again at the next start. Nobody
        // asked for this activation and the window may be hidden, so a refusal is told
        // as the manager's failures are; what the user withdrew meanwhile is no failure.
        auto r = activate(pending, id);
        if (!pending.withdrawn()) logActivation(id, r, true);
        if (pending.withdrawn() || (r && r->success)) continue;
        std::string why = r ? r->message : r.error().text();
        std::string label = catalogue_.label(id);
        std::string title = (label.empty() ? "Propojení" : label) + " — propojení se nepodařilo obnovit";
        shell_->emit(kEventNotice, NoticeEvent{"error", title + ": " + why});
        notifyLater(std::move(title), std::move(why));
    }
}

}  // namespace saldex::app
