#pragma once

// The view models of the company list and of the tunnel settings.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "core/error.h"

namespace saldex::app {

// One tunnel as the company list shows it; never carries the password.
struct TunnelVM {
    int64_t id = 0;
    std::string username;
    std::string ico;
    int64_t mserverLocalPort = 0;
    bool online = false;
    std::string serverStatus;
    std::string localStatus;  // "running" or "stopped"
    // Running, and the frp server serves every proxy of its client.
    bool registered = false;
    // The client's last failed attempt to reach its frp server since its last success, and
    // when (UTC, ISO 8601); both left out of the JSON when there is none.
    std::string lastError;
    std::string lastErrorAt;
};

struct CompanyVM {
    int64_t id = 0;
    std::string name;
    std::string ico;
    std::string address;
    bool hasTunnel = false;
    std::string accountingType;
    std::optional<TunnelVM> tunnel;
};

struct CompaniesPageVM {
    std::vector<CompanyVM> companies;
    int64_t total = 0;
    int64_t page = 0;
};

// What the user edits for a tunnel; also the input of the connection test.
struct TunnelSettings {
    int64_t tunnelId = 0;
    std::string username;
    std::string pass;  // empty: keep the stored password
    std::string ico;
    int64_t mserverLocalPort = 0;  // 0: keep the stored port
};

// What saveTunnelSettings refuses before asking the service (IČO empty or 8 digits, a port
// within 1–65535 or 0 for "keep"), as "<the dialog's label>: <message>"; trims the IČO.
core::Result<void> checkTunnelSettings(TunnelSettings& s);

void to_json(nlohmann::json& j, const TunnelVM& t);
void to_json(nlohmann::json& j, const CompanyVM& c);
void to_json(nlohmann::json& j, const CompaniesPageVM& p);
void to_json(nlohmann::json& j, const TunnelSettings& s);

// The tunnel as the list shows it; running: whether this agent's manager holds it.
TunnelVM tunnelVm(const api::PohodaTunnel& t, bool running);

// Street, then zip code and city, joined by ", ".
std::string formatAddress(const api::Company& c);

// The patch that saves settings: user name and IČO always, password and port only when set.
api::TunnelPatch settingsPatch(const TunnelSettings& s);

}  // namespace saldex::app
