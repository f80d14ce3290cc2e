// Company reconciliation: the service's tunnel settings against the local mServers.
#include <fmt/format.h>

#include <map>

#include "app/service.h"
#include "core/strings.h"

namespace saldex::app {

namespace {
constexpr auto kReconcileTimeout = std::chrono::seconds(90);
constexpr auto kApplyTimeout = std::chrono::seconds(30);
const char* const kDash = "—";

std::string orDash(const std::string& s) { return s.empty() ? kDash : s; }
}  // namespace

void to_json(nlohmann::json& j, const PohodaDetectVM& vm) {
    nlohmann::ordered_json o{{"found", vm.Found}, {"exePath", vm.ExePath}, {"instances", nlohmann::json(vm.Instances)}};
    if (!vm.Error.empty()) o["error"] = vm.Error;
    j = o;
}

void to_json(nlohmann::json& j, const ReconcileProposal& p) {
    nlohmann::ordered_json o{{"companyId", p.CompanyID}, {"companyName", p.CompanyName}, {"tunnelId", p.TunnelID},
                             {"kind", p.Kind},           {"severity", p.Severity},        {"title", p.Title},
                             {"detail", p.Detail},       {"fixable", p.Fixable}};
    if (!p.MserverName.empty()) o["mserverName"] = p.MserverName;
    if (p.ProposedPort != 0) o["proposedPort"] = p.ProposedPort;
    if (!p.ProposedIco.empty()) o["proposedIco"] = p.ProposedIco;
    if (p.CurrentPort != 0) o["currentPort"] = p.CurrentPort;
    if (!p.CurrentIco.empty()) o["currentIco"] = p.CurrentIco;
    j = o;
}

std::vector<ReconcileProposal> reconcileOne(const std::vector<pohoda::Instance>& instances, const api::Company& company,
                                            const api::PohodaTunnel& tunnel) {
    std::string companyIco(core::trimSpace(company.Number.value_or("")));
    std::string tunnelIco(core::trimSpace(tunnel.Ico.value_or("")));
    int64_t tunnelPort = tunnel.MserverLocalPort.value_or(0);
    std::vector<ReconcileProposal> out;
    auto base = [&](const char* kind, const char* severity, const char* title, bool fixable) {
        ReconcileProposal p;
        p.CompanyID = company.ID;
        p.CompanyName = company.Name;
        p.TunnelID = tunnel.ID;
        p.Kind = kind;
        p.Severity = severity;
        p.Title = title;
        p.Fixable = fixable;
        return p;
    };

    if (!companyIco.empty() && tunnelIco != companyIco) {
        auto p = base("ico_mismatch", "fix", "IČO tunelu neodpovídá IČO firmy", true);
        p.CurrentIco = tunnelIco;
        p.ProposedIco = companyIco;
        p.Detail = fmt::format("Saldex má u tunelu IČO „{}\", firma má ale IČO „{}\". Navrhuji sjednotit na IČO firmy.",
                               orDash(tunnelIco), companyIco);
        out.push_back(std::move(p));
    }

    std::string lookup = companyIco.empty() ? tunnelIco : companyIco;
    auto inst = findByIco(instances, lookup);
    if (!inst) {
        auto p = base("no_mserver", "warn", "Pro firmu nebyl nalezen mServer", false);
        p.Detail = fmt::format(
            "V Pohodě není mServer pro IČO „{}\". Zkontrolujte, že je účetní jednotka v Pohodě a má nastavený mServer.",
            orDash(lookup));
        out.push_back(std::move(p));
        return out;
    }
    if (inst->Port > 0 && inst->Port != tunnelPort) {
        auto p = base("port_mismatch", "fix", "Port mServeru neodpovídá", true);
        p.MserverName = inst->Name;
        p.CurrentPort = tunnelPort;
        p.ProposedPort = inst->Port;
        p.Detail = fmt::format(
            "mServer „{}\" pro IČO {} naslouchá na portu {}, Saldex má ale nastavený port {}. Navrhuji opravit port na "
            "{}.",
            inst->Name, inst->Ico, inst->Port, tunnelPort > 0 ? std::to_string(tunnelPort) : "nezadaný", inst->Port);
        out.push_back(std::move(p));
    }
    if (!inst->Running) {
        auto p = base("mserver_stopped", "warn", "mServer není spuštěný", false);
        p.MserverName = inst->Name;
        p.Detail = fmt::format(
            "mServer „{}\" pro IČO {} je nakonfigurovaný, ale neběží. Při aktivaci propojení ho zkusíme spustit.",
            inst->Name, inst->Ico);
        out.push_back(std::move(p));
    }
    return out;
}

Result<std::vector<ReconcileProposal>> Service::ReconcileCompanies() {
    auto ctx = Context::withTimeout(lifetime_, kReconcileTimeout);
    auto instances = pohoda::List(ctx);
    if (!instances) return std::unexpected(instances.error());
    auto companies = apiClient().ListCompanies(ctx);
    if (!companies) return std::unexpected(companies.error());
    auto tunnels = apiClient().ListTunnels(ctx);
    if (!tunnels) return std::unexpected(tunnels.error());
    std::map<int64_t, const api::PohodaTunnel*> byCompany;
    for (const auto& t : *tunnels) byCompany[t.CompanyID()] = &t;
    std::vector<ReconcileProposal> out;
    for (const auto& c : *companies) {
        auto it = byCompany.find(c.ID);
        if (it == byCompany.end()) continue;
        auto props = reconcileOne(*instances, c, *it->second);
        out.insert(out.end(), props.begin(), props.end());
    }
    return out;
}

Result<void> Service::ApplyReconcileProposal(ReconcileProposal p) {
    if (!p.Fixable) return core::fail("tento návrh nelze automaticky opravit");
    api::TunnelPatch patch;
    if (p.Kind == "ico_mismatch") {
        patch.Ico = p.ProposedIco;
    } else if (p.Kind == "port_mismatch") {
        if (p.ProposedPort != 0) patch.MserverLocalPort = p.ProposedPort;
    } else {
        return core::fail("neznámý typ opravy: " + p.Kind);
    }
    auto ctx = Context::withTimeout(lifetime_, kApplyTimeout);
    auto r = apiClient().PatchTunnel(ctx, p.TunnelID, patch);
    if (!r) return std::unexpected(r.error());
    invalidateTunnelsCache();
    return {};
}

}  // namespace saldex::app
