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
    int64_t id = 0;
    std::string uri;
    bool tunnel = false;
    std::string type;
};

// An item of the "/companies" collection.
struct Company {
    int64_t id = 0;
    std::string name;
    std::optional<std::string> vatNumber;
    std::optional<std::string> number;  // IČO
    std::optional<std::string> street;
    std::optional<std::string> city;
    std::optional<std::string> zip;
    std::optional<api::AccountingCore> accountingCore;
    std::optional<std::string> descriptionActivity;

    bool hasPohodaTunnel() const { return accountingCore && accountingCore->tunnel; }
};

// An item of the "/pohoda-tunnels" collection, and the answer to a PATCH.
struct PohodaTunnel {
    int64_t id = 0;
    std::optional<std::string> username;
    std::optional<std::string> ico;
    bool learnFromLockedOnly = false;
    std::optional<std::string> tunnelToken;
    std::optional<std::string> tunnelStatus;
    std::optional<std::string> lastSeenAt;
    std::optional<int64_t> mserverLocalPort;
    std::string company;  // IRI of the company resource
    bool online = false;

    // The number after the last "/" of the company IRI; 0 when there is none.
    int64_t companyId() const;
};

// The body of a tunnel PATCH: members without a value are left out.
struct TunnelPatch {
    std::optional<std::string> username;
    std::optional<std::string> pass;
    std::optional<std::string> ico;
    std::optional<int64_t> mserverLocalPort;
};

// The mServer account of a tunnel.
struct TunnelCredentials {
    std::string login;
    std::string password;
    std::string ico;
};

// What the service says about a released client program.
struct ClientApplication {
    std::string name;
    std::string slug;
    std::string minSupportedVersion;
    std::string recommendedVersion;
    std::string updateUrl;
    std::string updateStatus;
};

// One page of a Hydra collection: "member" and "totalItems".
template <class T>
struct Page {
    std::vector<T> items;
    int64_t total = 0;
};

// The members an error answer may explain itself with.
struct ErrorBody {
    std::string detail;
    std::string hydraDescription;
    std::string title;
    std::string message;
};

// The JSON object of a patch, members in the order the service documents them.
nlohmann::ordered_json toJson(const TunnelPatch& p);

// Decoding of each record (see decode.h for the rules).
core::Result<void> readJson(const nlohmann::json& j, AccountingCore& out, const decode::Where& at);
core::Result<void> readJson(const nlohmann::json& j, Company& out, const decode::Where& at);
core::Result<void> readJson(const nlohmann::json& j, PohodaTunnel& out, const decode::Where& at);
core::Result<void> readJson(const nlohmann::json& j, TunnelCredentials& out, const decode::Where& at);
core::Result<void> readJson(const nlohmann::json& j, ClientApplication& out, const decode::Where& at);
core::Result<void> readJson(const nlohmann::json& j, ErrorBody& out, const decode::Where& at);

template <class T>
core::Result<void> readJson(const nlohmann::json& j, Page<T>& out, const decode::Where& at) {
    return decode::Object(j, at).field("member", out.items).field("totalItems", out.total).done();
}

}  // namespace saldex::api
