// Company reconciliation: the service's tunnel settings against the local mServers.
#include <fmt/format.h>

#include <map>

#include "app/service.h"
#include "core/strings.h"

namespace saldex::app {

namespace {
// One budget for the whole of reconcileCompanies: the local mServer listing and both service calls
// share it, so a slow listing leaves less time for the calls after it.
constexpr auto kReconcileTimeout = std::chrono::seconds(90);
constexpr auto kApplyTimeout = std::chrono::seconds(30);
const char* const kDash = "—";

// For the user's text only; currentIco keeps the raw empty value, which to_json relies on to leave
// the key out.
std::string orDash(const std::string& s) { return s.empty() ? kDash : s; }
}  // namespace

void to_json(nlohmann::json& j, const PohodaDetectVM& vm) {
    nlohmann::ordered_json o{{"found", vm.found}, {"exePath", vm.exePath}, {"instances", nlohmann::json(vm.instances)}};
    if (!vm.error.empty()) o["error"] = vm.error;
    j = o;
}

// A missing key carries meaning: a port_mismatch without currentPort says the tunnel had no port
// set, since 0 is never written.
void to_json(nlohmann::json& j, const ReconcileProposal& p) {
    nlohmann::ordered_json o{{"companyId", p.companyId}, {"companyName", p.companyName}, {"tunnelId", p.tunnelId},
                             {"kind", p.kind},           {"severity", p.severity},        {"title", p.title},
                             {"detail", p.detail},       {"fixable", p.fixable}};
    if (!p.mserverName.empty()) o["mserverName"] = p.mserverName;
    if (p.proposedPort != 0) o["proposedPort"] = p.proposedPort;
    if (!p.proposedIco.empty()) o["proposedIco"] = p.proposedIco;
    if (p.currentPort != 0) o["currentPort"] = p.currentPort;
    if (!p.currentIco.empty()) o["currentIco"] = p.currentIco;
    j = o;
}

// Works on its arguments alone. One company can yield ico_mismatch, port_mismatch and
// mserver_stopped together, while no_mserver ends the checks early.
std::vector<ReconcileProposal> reconcileOne(const std::vector<pohoda::Instance>& instances, const api::Company& company,
                                            const api::PohodaTunnel& tunnel) {
    // Trimmed on both sides so that stray spaces don't count as a mismatch; an absent value
    // becomes empty, an absent port 0.
    std::string companyIco(core::trimSpace(company.number.value_or("")));
    std::string tunnelIco(core::trimSpace(tunnel.ico.value_or("")));
    int64_t tunnelPort = tunnel.mserverLocalPort.value_or(0);
    std::vector<ReconcileProposal> out;
    auto base = [&](const char* kind, const char* severity, const char* title, bool fixable) {
        ReconcileProposal p;
        p.companyId = company.id;
        p.companyName = company.name;
        p.tunnelId = tunnel.id;
        p.kind = kind;
        p.severity = severity;
        p.title = title;
        p.fixable = fixable;
        return p;
    };

    // A company without an IČO offers nothing to propose. A tunnel without one does count: company
    // "123" and tunnel "" give proposedIco "123", and the detail shows a dash.
    if (!companyIco.empty() && tunnelIco != companyIco) {
        auto p = base("ico_mismatch", "fix", "IČO tunelu neodpovídá IČO firmy", true);
        p.currentIco = tunnelIco;
        p.proposedIco = companyIco;
        p.detail = fmt::format("Saldex má u tunelu IČO „{}\", firma má ale IČO „{}\". Navrhuji sjednotit na IČO firmy.",
                               orDash(tunnelIco), companyIco);
        out.push_back(std::move(p));
    }

    // The company's IČO wins, so the port below is compared with the mServer that fits once the
    // IČO fix is applied. With both blank, findByIco finds none and no_mserver follows.
    std::string lookup = companyIco.empty() ? tunnelIco : companyIco;
    auto inst = findByIco(instances, lookup);
    if (!inst) {
        auto p = base("no_mserver", "warn", "Pro firmu nebyl nalezen mServer", false);
        p.detail = fmt::format(
            "V Pohodě není mServer pro IČO „{}\". Zkontrolujte, že je účetní jednotka v Pohodě a má nastavený mServer.",
            orDash(lookup));
        out.push_back(std::move(p));
        // The checks below dereference inst, so they need this early return.
        return out;
    }
    // An instance without a positive port gives nothing to propose. With instance port 5000 and no
    // tunnel port, 5000 != 0 yields proposedPort 5000 and the text says "nezadaný".
    if (inst->port > 0 && inst->port != tunnelPort) {
        auto p = base("port_mismatch", "fix", "Port mServeru neodpovídá", true);
        p.mserverName = inst->name;
        p.currentPort = tunnelPort;
        p.proposedPort = inst->port;
        p.detail = fmt::format(
            "mServer „{}\" pro IČO {} naslouchá na portu {}, Saldex má ale nastavený port {}. Navrhuji opravit port na "
            "{}.",
            inst->name, inst->ico, inst->port, tunnelPort > 0 ? std::to_string(tunnelPort) : "nezadaný", inst->port);
        out.push_back(std::move(p));
    }
    if (!inst->running) {
        auto p = base("mserver_stopped", "warn", "mServer není spuštěný", false);
        p.mserverName = inst->name;
        p.detail = fmt::format(
            "mServer „{}\" pro IČO {} je nakonfigurovaný, ale neběží. Při aktivaci propojení ho zkusíme spustit.",
            inst->name, inst->ico);
        out.push_back(std::move(p));
    }
    return out;
}

// All or nothing: a failure of any of the three listings fails the call. Proposals follow the
// order of the company list.
Result<std::vector<ReconcileProposal>> Service::reconcileCompanies() {
    auto ctx = Context::withTimeout(lifetime_, kReconcileTimeout);
    auto instances = mservers_.pohoda().list(ctx);
    if (!instances) return core::fail(instances.error());
    auto companies = api_->listCompanies(ctx);
    if (!companies) return core::fail(companies.error());
    auto tunnels = api_->listTunnels(ctx);
    if (!tunnels) return core::fail(tunnels.error());
    // Points into *tunnels, which must stay alive and unchanged while the map is used. If two
    // tunnels share a company, the later one wins.
    std::map<int64_t, const api::PohodaTunnel*> byCompany;
    for (const auto& t : *tunnels) byCompany[t.companyId()] = &t;
    std::vector<ReconcileProposal> out;
    for (const auto& c : *companies) {
        auto it = byCompany.find(c.id);
        if (it == byCompany.end()) continue;
        auto props = reconcileOne(*instances, c, *it->second);
        out.insert(out.end(), props.begin(), props.end());
    }
    return out;
}

// Applies the values carried by the proposal without reading the mServers again. Each kind patches
// one field, so a company with both mismatches takes two calls.
Result<void> Service::applyReconcileProposal(ReconcileProposal p) {
    if (!p.fixable) return core::fail("tento návrh nelze automaticky opravit");
    api::TunnelPatch patch;
    if (p.kind == "ico_mismatch") {
        patch.ico = p.proposedIco;
    } else if (p.kind == "port_mismatch") {
        // reconcileOne proposes only ports above 0; a 0 from elsewhere leaves the port out of the
        // patch.
        if (p.proposedPort != 0) patch.mserverLocalPort = p.proposedPort;
    } else {
        return core::fail("neznámý typ opravy: " + p.kind);
    }
    auto ctx = Context::withTimeout(lifetime_, kApplyTimeout);
    auto r = api_->patchTunnel(ctx, p.tunnelId, patch);
    if (!r) return core::fail(r.error());
    // Reached only once the service accepted the patch; a failed one leaves the catalogue as it
    // was.
    catalogue_.invalidate();
    return {};
}

}  // namespace saldex::app
