#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/decode.h"

namespace saldex::api {

// How a company's accounting is connected.
struct AccountingCore {
    int64_t ID = 0;
    std::string URI;
    bool Tunnel = false;
    std::string Type;
};

// An item of the "/companies" collection.
struct Company {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> VatNumber;
    std::optional<std::string> Number;  // IČO
    std::optional<std::string> Street;
    std::optional<std::string> City;
    std::optional<std::string> Zip;
    std::optional<api::AccountingCore> AccountingCore;
    std::optional<std::string> DescriptionActivity;

    bool HasPohodaTunnel() const { return AccountingCore && AccountingCore->Tunnel; }
};

// An item of the "/pohoda-tunnels" collection, and the answer to a PATCH.
struct PohodaTunnel {
    int64_t ID = 0;
    std::optional<std::string> Username;
    std::optional<std::string> Ico;
    bool LearnFromLockedOnly = false;
    std::optional<std::string> TunnelToken;
    std::optional<std::string> TunnelStatus;
    std::optional<std::string> LastSeenAt;
    std::optional<int64_t> MserverLocalPort;
    std::string Company;  // IRI of the company resource
    bool Online = false;

    // The number after the last "/" of the company IRI; 0 when there is none.
    int64_t CompanyID() const;
};

// The body of a tunnel PATCH: members without a value are left out.
struct TunnelPatch {
    std::optional<std::string> Username;
    std::optional<std::string> Pass;
    std::optional<std::string> Ico;
    std::optional<int64_t> MserverLocalPort;
};

// The mServer account of a tunnel.
struct TunnelCredentials {
    std::string Login;
    std::string Password;
    std::string Ico;
};

// What the service says about a released client program.
struct ClientApplication {
    std::string Name;
    std::string Slug;
    std::string MinSupportedVersion;
    std::string RecommendedVersion;
    std::string UpdateURL;
    std::string UpdateStatus;
};

// One page of a Hydra collection: "member" and "totalItems".
template <class T>
struct Page {
    std::vector<T> Items;
    int64_t Total = 0;
};

// The members an error answer may explain itself with.
struct ErrorBody {
    std::string Detail;
    std::string HydraDescription;
    std::string Title;
    std::string Message;
};

// The JSON object of a patch, members in the order the service documents them.
nlohmann::ordered_json toJSON(const TunnelPatch& p);

// Decoding of each record (see decode.h for the rules).
core::Result<void> readJSON(const nlohmann::json& j, AccountingCore& out, const decode::Where& at);
core::Result<void> readJSON(const nlohmann::json& j, Company& out, const decode::Where& at);
core::Result<void> readJSON(const nlohmann::json& j, PohodaTunnel& out, const decode::Where& at);
core::Result<void> readJSON(const nlohmann::json& j, TunnelCredentials& out, const decode::Where& at);
core::Result<void> readJSON(const nlohmann::json& j, ClientApplication& out, const decode::Where& at);
core::Result<void> readJSON(const nlohmann::json& j, ErrorBody& out, const decode::Where& at);

template <class T>
core::Result<void> readJSON(const nlohmann::json& j, Page<T>& out, const decode::Where& at) {
    return decode::Object(j, at).field("member", out.Items).field("totalItems", out.Total).done();
}

}  // namespace saldex::api
