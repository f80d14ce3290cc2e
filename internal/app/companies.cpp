#include "app/companies.h"

#include <map>

#include "app/service.h"

namespace saldex::app {

namespace {
constexpr auto kPageTimeout = std::chrono::seconds(30);
constexpr auto kSaveTimeout = std::chrono::seconds(30);
}  // namespace

void to_json(nlohmann::json& j, const TunnelVM& t) {
    j = nlohmann::json{{"id", t.ID},
                       {"username", t.Username},
                       {"ico", t.Ico},
                       {"mserverLocalPort", t.MserverLocalPort},
                       {"online", t.Online},
                       {"serverStatus", t.ServerStatus},
                       {"localStatus", t.LocalStatus}};
}

void to_json(nlohmann::json& j, const CompanyVM& c) {
    j = nlohmann::json{{"id", c.ID},
                       {"name", c.Name},
                       {"ico", c.Ico},
                       {"address", c.Address},
                       {"hasTunnel", c.HasTunnel},
                       {"accountingType", c.AccountingType},
                       {"tunnel", c.Tunnel ? nlohmann::json(*c.Tunnel) : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json& j, const CompaniesPageVM& p) {
    nlohmann::json companies = nlohmann::json::array();  // never null, even when empty
    for (const auto& c : p.Companies) companies.push_back(c);
    j = nlohmann::json{{"companies", std::move(companies)}, {"total", p.Total}, {"page", p.Page}};
}

void to_json(nlohmann::json& j, const TunnelSettings& s) {
    j = nlohmann::json{{"tunnelId", s.TunnelID},
                       {"username", s.Username},
                       {"pass", s.Pass},
                       {"ico", s.Ico},
                       {"mserverLocalPort", s.MserverLocalPort}};
}

TunnelVM tunnelVM(const api::PohodaTunnel& t, bool running) {
    return TunnelVM{t.ID,
                    t.Username.value_or(""),
                    t.Ico.value_or(""),
                    t.MserverLocalPort.value_or(0),
                    t.Online,
                    t.TunnelStatus.value_or(""),
                    running ? "running" : "stopped"};
}

std::string formatAddress(const api::Company& c) {
    const std::string street = c.Street.value_or("");
    const std::string zip = c.Zip.value_or("");
    const std::string city = c.City.value_or("");
    std::string town = city.empty() ? zip : (zip.empty() ? city : zip + " " + city);
    if (street.empty()) return town;
    return town.empty() ? street : street + ", " + town;
}

api::TunnelPatch settingsPatch(const TunnelSettings& s) {
    api::TunnelPatch p;
    p.Username = s.Username;
    p.Ico = s.Ico;
    if (!s.Pass.empty()) p.Pass = s.Pass;
    if (s.MserverLocalPort != 0) p.MserverLocalPort = s.MserverLocalPort;
    return p;
}

Result<CompaniesPageVM> Service::ListCompaniesPage(int64_t page) {
    auto ctx = Context::withTimeout(lifetime_, kPageTimeout);
    if (page < 1) page = 1;
    auto companies = api_->ListCompaniesPage(ctx, page);
    if (!companies) return std::unexpected(companies.error());
    // Page 1 is where the list starts; it always brings a fresh tunnel list.
    auto tunnels = tunnelsForMerge(ctx, page == 1);
    if (!tunnels) return std::unexpected(tunnels.error());

    std::map<int64_t, const api::PohodaTunnel*> byCompany;
    for (const auto& t : **tunnels) byCompany[t.CompanyID()] = &t;  // a later tunnel replaces an earlier one

    CompaniesPageVM out{{}, companies->Total, page};
    out.Companies.reserve(companies->Items.size());
    for (const auto& c : companies->Items) {
        CompanyVM vm{c.ID,
                     c.Name,
                     c.Number.value_or(""),
                     formatAddress(c),
                     c.HasPohodaTunnel(),
                     c.AccountingCore ? c.AccountingCore->Type : std::string(),
                     std::nullopt};
        if (auto it = byCompany.find(c.ID); it != byCompany.end()) {
            vm.HasTunnel = true;
            vm.Tunnel = tunnelVM(*it->second);
        }
        out.Companies.push_back(std::move(vm));
    }
    return out;
}

Result<void> Service::SaveTunnelSettings(TunnelSettings settings) {
    auto ctx = Context::withTimeout(lifetime_, kSaveTimeout);
    auto updated = api_->PatchTunnel(ctx, settings.TunnelID, settingsPatch(settings));
    if (!updated) return std::unexpected(updated.error());
    invalidateTunnelsCache();
    return {};
}

Result<Service::TunnelList> Service::tunnelsForMerge(const Context& ctx, bool force) {
    std::lock_guard lk(tunnelsMu_);
    if (force || !tunnelsCacheValid_) {
        auto fetched = api_->ListTunnels(ctx);
        if (!fetched) return std::unexpected(fetched.error());
        // A new list each time: callers may still hold the previous one.
        tunnelsCache_ = std::make_shared<const std::vector<api::PohodaTunnel>>(std::move(*fetched));
        tunnelsCacheValid_ = true;
    }
    return tunnelsCache_;
}

void Service::invalidateTunnelsCache() {
    std::lock_guard lk(tunnelsMu_);
    tunnelsCacheValid_ = false;
}

TunnelVM Service::tunnelVM(const api::PohodaTunnel& t) {
    // Held counts as running, even while its client is still starting.
    return app::tunnelVM(t, tunnels_->IsRunning(t.ID));
}

}  // namespace saldex::app
