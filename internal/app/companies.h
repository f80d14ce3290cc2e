#pragma once

// The view models of the company list and of the tunnel settings.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"

namespace saldex::app {

// One tunnel as the company list shows it; never carries the password.
struct TunnelVM {
    int64_t ID = 0;
    std::string Username;
    std::string Ico;
    int64_t MserverLocalPort = 0;
    bool Online = false;
    std::string ServerStatus;
    std::string LocalStatus;  // "running" or "stopped"
};

struct CompanyVM {
    int64_t ID = 0;
    std::string Name;
    std::string Ico;
    std::string Address;
    bool HasTunnel = false;
    std::string AccountingType;
    std::optional<TunnelVM> Tunnel;
};

struct CompaniesPageVM {
    std::vector<CompanyVM> Companies;
    int64_t Total = 0;
    int64_t Page = 0;
};

// What the user edits for a tunnel; also the input of the connection test.
struct TunnelSettings {
    int64_t TunnelID = 0;
    std::string Username;
    std::string Pass;  // empty: keep the stored password
    std::string Ico;
    int64_t MserverLocalPort = 0;  // 0: keep the stored port
};

void to_json(nlohmann::json& j, const TunnelVM& t);
void to_json(nlohmann::json& j, const CompanyVM& c);
void to_json(nlohmann::json& j, const CompaniesPageVM& p);
void to_json(nlohmann::json& j, const TunnelSettings& s);

// The tunnel as the list shows it; running: whether this agent's manager holds it.
TunnelVM tunnelVM(const api::PohodaTunnel& t, bool running);

// Street, then zip code and city, joined by ", ".
std::string formatAddress(const api::Company& c);

// The patch that saves settings: user name and IČO always, password and port only when set.
api::TunnelPatch settingsPatch(const TunnelSettings& s);

}  // namespace saldex::app
