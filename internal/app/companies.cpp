#include "app/companies.h"

#include <algorithm>
#include <map>

#include "app/service.h"
#include "core/strings.h"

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
                       {"localStatus", t.localStatus},
                       {"registered", t.registered}};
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
                    false,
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
    auto tunnels = catalogue_.list(ctx, page == 1);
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
            vm.tunnel = reports_.view(*it->second, tunnels_->isRunning(it->second->id));
        }
        out.companies.push_back(std::move(vm));
    }
    return out;
}

namespace {

// The dialog's label of each member of a tunnel patch. A refusal of one member reads
// "<label>: <message>", the form the page maps back to the field.
constexpr std::pair<std::string_view, std::string_view> kFieldLabels[] = {
    {"mserverLocalPort", "Port mServeru"}, {"ico", "IČO"}, {"username", "Uživatelské jméno"}, {"pass", "Heslo"}};

core::Error fieldError(std::string_view label, std::string_view message) {
    return core::Error(std::string(label) + ": " + std::string(message), core::ErrorKind::InvalidInput);
}

// The service's 422 names the member as "<member>: <message>" (its violation list's detail,
// which the API client's text carries after "HTTP 422): "); it becomes the dialog's label.
core::Error refusalAtField(const core::Error& e) {
    if (!e.is(core::ErrorKind::InvalidInput)) return e;
    constexpr std::string_view kAfter = "(HTTP 422): ";
    const auto at = e.text().find(kAfter);
    if (at == std::string::npos) return e;
    const std::string_view detail = std::string_view(e.text()).substr(at + kAfter.size());
    for (const auto& [member, label] : kFieldLabels) {
        if (detail.starts_with(member) && detail.substr(member.size()).starts_with(": ")) {
            return fieldError(label, detail.substr(member.size() + 2));
        }
    }
    return e;
}

}  // namespace

Result<void> checkTunnelSettings(TunnelSettings& s) {
    s.ico = std::string(core::trimSpace(s.ico));
    const bool digits = std::all_of(s.ico.begin(), s.ico.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    if (!s.ico.empty() && (s.ico.size() != 8 || !digits)) {
        return core::fail(fieldError("IČO", "IČO musí být prázdné, nebo mít přesně 8 číslic."));
    }
    // 0 keeps the stored port.
    if (s.mserverLocalPort < 0 || s.mserverLocalPort > 65535) {
        return core::fail(fieldError("Port mServeru", "Port musí být celé číslo od 1 do 65535."));
    }
    return {};
}

Result<void> Service::saveTunnelSettings(TunnelSettings settings) {
    if (auto ok = checkTunnelSettings(settings); !ok) return ok;
    auto ctx = Context::withTimeout(lifetime_, kSaveTimeout);
    auto updated = api_->patchTunnel(ctx, settings.tunnelId, settingsPatch(settings));
    if (!updated) return core::fail(refusalAtField(updated.error()));
    catalogue_.invalidate();
    return {};
}

}  // namespace saldex::app
