/*
 * Turns the service's JSON answers into records and a tunnel patch into the JSON to send. Each
 * readJson overload chains Object::field calls that end in done(), so the first mismatch is the
 * error returned and later fields are not read. The decode templates find these overloads through
 * argument-dependent lookup, so they must stay in the records' namespace.
 */
#include "api/records.h"

#include <charconv>

namespace saldex::api {

using decode::Object;
using decode::Where;
using nlohmann::json;

int64_t PohodaTunnel::companyId() const {
    auto slash = company.rfind('/');
    if (slash == std::string::npos) return 0;
    std::string_view digits = std::string_view(company).substr(slash + 1);
    // A decimal integer with an optional sign, all of the text, within int64.
    if (!digits.empty() && digits.front() == '+') {
        // from_chars takes a minus but no plus, so the plus goes first. Without the next check
        // "+-5" would then read as -5.
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return 0;
    }
    if (digits.empty()) return 0;
    int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, 10);
    // Overflow sets ec, and trailing text leaves end short: "/companies/42" gives 42, but
    // "/companies/42a" gives 0.
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return id;
}

nlohmann::ordered_json toJson(const TunnelPatch& p) {
    // Starting from object() makes an empty patch "{}" rather than null. A field set to an empty
    // string is still written.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (p.username) j["username"] = *p.username;
    if (p.pass) j["pass"] = *p.pass;
    if (p.ico) j["ico"] = *p.ico;
    if (p.mserverLocalPort) j["mserverLocalPort"] = *p.mserverLocalPort;
    return j;
}

// No member is required: "{}" or null succeeds and leaves out as it was. After an error, fields
// read earlier in the chain keep their new values.
core::Result<void> readJson(const json& j, AccountingCore& out, const Where& at) {
    return Object(j, at).field("id", out.id).field("uri", out.uri).field("tunnel", out.tunnel).field("type", out.type).done();
}

// A null accountingCore clears the optional. An object goes through the overload above, so its
// errors carry a path such as "member[0].accountingCore.type".
core::Result<void> readJson(const json& j, Company& out, const Where& at) {
    return Object(j, at)
        .field("id", out.id)
        .field("name", out.name)
        .field("vatNumber", out.vatNumber)
        .field("number", out.number)
        .field("street", out.street)
        .field("city", out.city)
        .field("zip", out.zip)
        .field("accountingCore", out.accountingCore)
        .field("descriptionActivity", out.descriptionActivity)
        .done();
}

// Null empties the optional fields, but leaves id, company and the two flags unchanged.
core::Result<void> readJson(const json& j, PohodaTunnel& out, const Where& at) {
    return Object(j, at)
        .field("id", out.id)
        .field("username", out.username)
        .field("ico", out.ico)
        .field("learnFromLockedOnly", out.learnFromLockedOnly)
        .field("tunnelToken", out.tunnelToken)
        .field("tunnelStatus", out.tunnelStatus)
        .field("lastSeenAt", out.lastSeenAt)
        .field("mserverLocalPort", out.mserverLocalPort)
        .field("company", out.company)
        .field("online", out.online)
        .done();
}

core::Result<void> readJson(const json& j, TunnelCredentials& out, const Where& at) {
    return Object(j, at).field("login", out.login).field("password", out.password).field("ico", out.ico).done();
}

core::Result<void> readJson(const json& j, ClientApplication& out, const Where& at) {
    return Object(j, at)
        .field("name", out.name)
        .field("slug", out.slug)
        .field("minSupportedVersion", out.minSupportedVersion)
        .field("recommendedVersion", out.recommendedVersion)
        .field("updateUrl", out.updateUrl)
        .field("updateStatus", out.updateStatus)
        .done();
}

core::Result<void> readJson(const json& j, ErrorBody& out, const Where& at) {
    return Object(j, at)
        .field("detail", out.detail)
        .field("hydra:description", out.hydraDescription)
        .field("title", out.title)
        .field("message", out.message)
        .done();
}

}  // namespace saldex::api
