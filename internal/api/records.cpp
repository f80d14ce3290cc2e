#include "api/records.h"

#include <charconv>

namespace saldex::api {

using decode::Object;
using decode::Where;
using nlohmann::json;

int64_t PohodaTunnel::CompanyID() const {
    auto slash = Company.rfind('/');
    if (slash == std::string::npos) return 0;
    std::string_view digits = std::string_view(Company).substr(slash + 1);
    // A decimal integer with an optional sign, all of the text, within int64.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return 0;
    }
    if (digits.empty()) return 0;
    int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, 10);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return id;
}

nlohmann::ordered_json toJSON(const TunnelPatch& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (p.Username) j["username"] = *p.Username;
    if (p.Pass) j["pass"] = *p.Pass;
    if (p.Ico) j["ico"] = *p.Ico;
    if (p.MserverLocalPort) j["mserverLocalPort"] = *p.MserverLocalPort;
    return j;
}

core::Result<void> readJSON(const json& j, AccountingCore& out, const Where& at) {
    return Object(j, at).field("id", out.ID).field("uri", out.URI).field("tunnel", out.Tunnel).field("type", out.Type).done();
}

core::Result<void> readJSON(const json& j, Company& out, const Where& at) {
    return Object(j, at)
        .field("id", out.ID)
        .field("name", out.Name)
        .field("vatNumber", out.VatNumber)
        .field("number", out.Number)
        .field("street", out.Street)
        .field("city", out.City)
        .field("zip", out.Zip)
        .field("accountingCore", out.AccountingCore)
        .field("descriptionActivity", out.DescriptionActivity)
        .done();
}

core::Result<void> readJSON(const json& j, PohodaTunnel& out, const Where& at) {
    return Object(j, at)
        .field("id", out.ID)
        .field("username", out.Username)
        .field("ico", out.Ico)
        .field("learnFromLockedOnly", out.LearnFromLockedOnly)
        .field("tunnelToken", out.TunnelToken)
        .field("tunnelStatus", out.TunnelStatus)
        .field("lastSeenAt", out.LastSeenAt)
        .field("mserverLocalPort", out.MserverLocalPort)
        .field("company", out.Company)
        .field("online", out.Online)
        .done();
}

core::Result<void> readJSON(const json& j, TunnelCredentials& out, const Where& at) {
    return Object(j, at).field("login", out.Login).field("password", out.Password).field("ico", out.Ico).done();
}

core::Result<void> readJSON(const json& j, ClientApplication& out, const Where& at) {
    return Object(j, at)
        .field("name", out.Name)
        .field("slug", out.Slug)
        .field("minSupportedVersion", out.MinSupportedVersion)
        .field("recommendedVersion", out.RecommendedVersion)
        .field("updateUrl", out.UpdateURL)
        .field("updateStatus", out.UpdateStatus)
        .done();
}

core::Result<void> readJSON(const json& j, ErrorBody& out, const Where& at) {
    return Object(j, at)
        .field("detail", out.Detail)
        .field("hydra:description", out.HydraDescription)
        .field("title", out.Title)
        .field("message", out.Message)
        .done();
}

}  // namespace saldex::api
