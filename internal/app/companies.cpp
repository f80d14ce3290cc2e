#include "app/companies.h"

#include <map>

#include "app/service.h"

namespace saldex::app {

namespace {
constexpr auto kPageTimeout = std::chrono::seconds(30);
constexpr auto kSaveTimeout = std::chrono::seconds(30);
}  // namespace

void to_json(nlohmann::json& j, const TunnelVM& t) {
    j = nlohmann::json{{"id", t.id},
                       {"username", t.username},
                       {"ico", t.ico},
                       {"mserverLocalPort", t.mserverLocalPort},
                       {"online", t.online},
                       {"serverStatus", t.serverStatus},
                       {"localStatus", t.localStatus}};
    if (!t.lastError.empty()) {
        j["lastError"] = t.lastError;
        j["lastErrorAt"] = t.lastErrorAt;
    }
}

void to_json(nlohmann::json& j, const CompanyVM& c) {
    j = nlohmann::json{{"id", c.id},
                       {"name", c.name},
                       {"ico", c.ico},
                       {"address", c.address},
                       {"hasTunnel", c.hasTunnel},
                       {"accountingType", c.accountingType},
                       {"tunnel", c.tunnel ? nlohmann::json(*c.tunnel) : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json& j, const CompaniesPageVM& p) {
    nlohmann::json companies = nlohmann::json::array();  // never null, even when empty
    for (const auto& c : p.companies) companies.push_back(c);
    j = nlohmann::json{{"companies", std::move(companies)}, {"total", p.total}, {"page", p.page}};
}

void to_json(nlohmann::json& j, const TunnelSettings& s) {
    j = nlohmann::json{{"tunnelId", s.tunnelId},
                       {"username", s.username},
                       {"pass", s.pass},
                       {"ico", s.ico},
                       {"mserverLocalPort", s.mserverLocalPort}};
}

TunnelVM tunnelVm(const api::PohodaTunnel& t, bool running) {
    return TunnelVM{t.id,
                    t.username.value_or(""),
                    t.ico.value_or(""),
                    t.mserverLocalPort.value_or(0),
                    t.online,
                    t.tunnelStatus.value_or(""),
                    running ? "running" : "stopped",
                    "",
                    ""};
}

std::string formatAddress(const api::Company& c) {
    const std::string street = c.street.value_or("");
    const std::string zip = c.zip.value_or("");
    const std::string city = c.city.value_or("");
    std::string town = city.empty() ? zip : (zip.empty() ? city : zip + " " + city);
    if (street.empty()) return town;
    return town.empty() ? street : street + ", " + town;
}

api::TunnelPatch settingsPatch(const TunnelSettings& s) {
    api::TunnelPatch p;
    p.username = s.username;
    p.ico = s.ico;
    if (!s.pass.empty()) p.pass = s.pass;
    if (s.mserverLocalPort != 0) p.mserverLocalPort = s.mserverLocalPort;
    return p;
}

Result<CompaniesPageVM> Service::listCompaniesPage(int64_t page) {
    auto ctx = Context::withTimeout(lifetime_, kPageTimeout);
    if (page < 1) page = 1;
    auto companies = api_->listCompaniesPage(ctx, page);
    if (!companies) return core::fail(companies.error());
    // Page 1 is where the list starts; it always brings a fresh tunnel list.
    auto tunnels = tunnelsForMerge(ctx, page == 1);
    if (!tunnels) return core::fail(tunnels.error());

    std::map<int64_t, const api::PohodaTunnel*> byCompany;
    for (const auto& t : **tunnels) byCompany[t.companyId()] = &t;  // a later tunnel replaces an earlier one

    CompaniesPageVM out{{}, companies->total, page};
    out.companies.reserve(companies->items.size());
    for (const auto& c : companies->items) {
        CompanyVM vm{c.id,
                     c.name,
                     c.number.value_or(""),
                     formatAddress(c),
                     c.hasPohodaTunnel(),
                     c.accountingCore ? c.accountingCore->type : std::string(),
                     std::nullopt};
        if (auto it = byCompany.find(c.id); it != byCompany.end()) {
            vm.hasTunnel = true;
            vm.tunnel = tunnelVm(*it->second);
        }
        out.companies.push_back(std::move(vm));
    }
    return out;
}

Result<void> Service::saveTunnelSettings(TunnelSettings settings) {
    auto ctx = Context::withTimeout(lifetime_, kSaveTimeout);
    auto updated = api_->patchTunnel(ctx, settings.tunnelId, settingsPatch(settings));
    if (!updated) return core::fail(updated.error());
    invalidateTunnelsCache();
    return {};
}

Result<Service::TunnelList> Service::tunnelsForMerge(const Context& ctx, bool force) {
    std::lock_guard lk(tunnelsMu_);
    if (force || !tunnelsCacheValid_) {
        auto fetched = api_->listTunnels(ctx);
        if (!fetched) return core::fail(fetched.error());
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

TunnelVM Service::tunnelVm(const api::PohodaTunnel& t) {
    // Held counts as running, even while its client is still starting.
    TunnelVM vm = app::tunnelVm(t, tunnels_->isRunning(t.id));
    if (auto failed = failedAttempt(t.id)) {
        vm.lastError = failed->message;
        vm.lastErrorAt = failed->at;
    }
    return vm;
}

}  // namespace saldex::app
