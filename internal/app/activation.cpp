// Switching a company's tunnel on and off, and the labels its notifications carry.
#include <fmt/format.h>

#include "app/events.h"
#include "app/service.h"

namespace saldex::app {

namespace {
constexpr auto kActivateTimeout = std::chrono::seconds(120);
constexpr auto kPatchPortTimeout = std::chrono::seconds(30);

ActivateResult refused(std::string message) {
    ActivateResult r;
    r.Message = std::move(message);
    return r;
}
}  // namespace

void to_json(nlohmann::json& j, const ActivateResult& r) {
    j = nlohmann::ordered_json{{"success", r.Success},
                               {"message", r.Message},
                               {"needsPortUpdate", r.NeedsPortUpdate},
                               {"currentPort", r.CurrentPort},
                               {"detectedPort", r.DetectedPort}};
}

Result<ActivateResult> Service::ActivateTunnel(int64_t tunnelID) {
    // One limit for every request of the call; the running tunnel outlives it.
    auto ctx = Context::withTimeout(lifetime_, kActivateTimeout);
    auto found = tunnelByID(ctx, tunnelID);
    if (!found) return std::unexpected(found.error());
    if (!*found) return refused("Tunel nebyl nalezen.");
    const api::PohodaTunnel& t = **found;
    rememberTunnelLabel(ctx, t);

    const int64_t stored = t.MserverLocalPort.value_or(0);
    auto [detected, startedExit] = discoverMserver(ctx, t.Ico.value_or(""), stored);
    if (detected > 0 && stored > 0 && detected != stored) {
        ActivateResult r = refused(
            fmt::format("mServer naslouchá na portu {}, ale v nastavení je {}.", detected, stored));
        r.NeedsPortUpdate = true;
        r.CurrentPort = stored;
        r.DetectedPort = detected;
        return r;
    }
    const int64_t port = stored > 0 ? stored : detected;
    if (port <= 0) return refused("Není nastavený port mServeru. Upravte propojení (tužka) a uložte port.");

    tunnel::HealthCheck check;
    if (auto params = usableCredentials(ctx, t)) {
        params->Port = port;
        auto tested = mserver::Test(ctx, *params);
        if (!tested.OK) return refused(tested.Message);
        check = [params = *params](const Context& limit) { return mserver::Test(limit, params).OK; };
    } else {
        if (!mserver::PortOpen(ctx, port))
            return refused(fmt::format(
                "mServer na portu {} neodpovídá. Zkontrolujte, že je Pohoda mServer spuštěný.", port));
        check = [port](const Context& limit) { return mserver::PortOpen(limit, port); };
    }

    auto doc = apiClient().FrpcConfig(ctx, tunnelID);
    if (!doc) return std::unexpected(doc.error());
    tunnel::StartOptions start;
    start.TunnelID = tunnelID;
    start.FrpcTOML = std::move(*doc);
    start.HealthCheck = std::move(check);
    start.MserverStopped = std::move(startedExit);
    // Without a stored port the service's document cannot name the one found here.
    if (stored <= 0) start.LocalPort = port;
    if (auto r = tunnels_->Start(std::move(start)); !r) return std::unexpected(r.error());

    addActiveTunnel(tunnelID);
    invalidateTunnelsCache();
    return ActivateResult{true, "", false, 0, 0};
}

Result<ActivateResult> Service::ActivateTunnelWithPort(int64_t tunnelID, int64_t port) {
    // 0 stores nothing and activates with what the service has.
    if (port < 0 || port > 65535)
        return core::fail(fmt::format("Port {} není platný: zadejte číslo od 1 do 65535.", port),
                          core::ErrorKind::InvalidInput);
    api::TunnelPatch patch;
    if (port != 0) patch.MserverLocalPort = port;
    auto ctx = Context::withTimeout(lifetime_, kPatchPortTimeout);
    auto patched = apiClient().PatchTunnel(ctx, tunnelID, patch);
    if (!patched) return std::unexpected(patched.error());
    invalidateTunnelsCache();
    return ActivateTunnel(tunnelID);
}

void Service::DeactivateTunnel(int64_t tunnelID) {
    tunnels_->Stop(tunnelID);
    // Also when the manager did not hold it: the user no longer wants it restored.
    removeActiveTunnel(tunnelID);
    invalidateTunnelsCache();
}

void Service::reconnectTunnels() {
    auto st = loadState();
    if (!st.ActiveTunnels) return;
    // One after another: each may start an mServer and wait for it.
    for (int64_t id : *st.ActiveTunnels) {
        if (lifetime_.done()) return;
        // A failure leaves the tunnel listed, to be tried again at the next start. Nobody
        // asked for this activation and the window may be hidden, so a refusal is told
        // as the manager's failures are.
        auto r = ActivateTunnel(id);
        if (r && r->Success) continue;
        std::string why = r ? r->Message : r.error().text();
        std::string label = tunnelLabel(id);
        std::string title = (label.empty() ? "Propojení" : label) + " — propojení se nepodařilo obnovit";
        shell_->emit(kEventNotice, NoticeEvent{"error", title + ": " + why});
        post([shell = shell_, title = std::move(title), why = std::move(why)] { shell->notify(title, why); });
    }
}

std::string Service::companyName(const Context& ctx, int64_t companyID) {
    if (companyID <= 0) return "";
    {
        std::lock_guard lk(labelsMu_);
        if (auto it = companyNames_.find(companyID); it != companyNames_.end()) return it->second;
    }
    // Fetched without the lock, so a slow service never holds up tunnelLabel.
    auto companies = apiClient().ListCompanies(ctx);
    if (!companies) return "";
    std::lock_guard lk(labelsMu_);
    for (const auto& c : *companies) companyNames_[c.ID] = c.Name;
    auto it = companyNames_.find(companyID);
    return it == companyNames_.end() ? "" : it->second;
}

void Service::rememberTunnelLabel(const Context& ctx, const api::PohodaTunnel& t) {
    std::string label = companyName(ctx, t.CompanyID());
    if (label.empty()) label = t.Ico.value_or("");
    if (label.empty()) return;
    std::lock_guard lk(labelsMu_);
    tunnelLabels_[t.ID] = std::move(label);
}

}  // namespace saldex::app
