#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <nlohmann/json.hpp>

#include "api/decode.h"
#include "api/service_url.h"
#include "http/client.h"
#include "http/url.h"
#include "oauth/oauth.h"

namespace saldex::oauth {

using nlohmann::json;

const std::vector<std::string> baseScopes = {"company:read", "accounting_core:read", "accounting_core:write"};
const std::vector<std::string> fullScopes = [] {
    auto s = baseScopes;
    s.push_back("accounting_core:credentials");
    return s;
}();

std::string joinScopes(const std::vector<std::string>& scopes) {
    std::string out;
    for (const auto& s : scopes) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

bool valid(const Tokens* t, Clock::time_point now) {
    return t != nullptr && !t->accessToken.empty() && now < t->expiry - std::chrono::seconds(60);
}

namespace {

// Members of the token answer; a missing or null member stays empty.
struct TokenResponse {
    std::string accessToken, refreshToken, tokenType, scope, error, errorDescription;
    int64_t expiresIn = 0;
};

// The kind of a token endpoint's error code (RFC 6749, 5.2). Only a scope the client
// may not have is PermissionDenied: the password sign-in retries on that alone.
core::ErrorKind kindOfOauthError(const std::string& code) {
    using core::ErrorKind;
    if (code == "invalid_scope") return ErrorKind::PermissionDenied;
    if (code == "invalid_grant" || code == "invalid_client" || code == "unauthorized_client" || code == "access_denied") {
        return ErrorKind::Unauthenticated;
    }
    if (code == "invalid_request") return ErrorKind::InvalidInput;
    if (code == "unsupported_grant_type") return ErrorKind::Unimplemented;
    if (code == "temporarily_unavailable") return ErrorKind::Unavailable;
    return ErrorKind::Other;
}

bool readString(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Decodes the first JSON value of the body; what follows it is ignored. Nothing when the
// body is not a token answer.
std::optional<TokenResponse> decode(const std::string& body, const Context& ctx) {
    auto doc = api::decode::parse(body, ctx, api::decode::Rest::Ignored);
    if (!doc) return std::nullopt;
    const json& j = *doc;
    TokenResponse r;
    if (j.is_null()) return r;
    if (!j.is_object()) return std::nullopt;
    if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer()) return std::nullopt;
        r.expiresIn = it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? INT64_MAX : it->get<int64_t>();
    }
    if (!readString(j, "access_token", r.accessToken) || !readString(j, "refresh_token", r.refreshToken) ||
        !readString(j, "token_type", r.tokenType) || !readString(j, "scope", r.scope) ||
        !readString(j, "error", r.error) || !readString(j, "error_description", r.errorDescription)) {
        return std::nullopt;
    }
    return r;
}

}  // namespace

std::string encodeForm(const Form& f) {
    std::string out;
    for (const auto& [k, v] : f) {
        if (!out.empty()) out += '&';
        out += http::escapeQueryComponent(k) + '=' + http::escapeQueryComponent(v);
    }
    return out;
}

std::shared_ptr<Authenticator> Authenticator::create(std::shared_ptr<const config::Config> cfg) {
    return create(std::move(cfg), Options{});
}

std::shared_ptr<Authenticator> Authenticator::create(std::shared_ptr<const config::Config> cfg, Options options) {
    return std::shared_ptr<Authenticator>(new Authenticator(std::move(cfg), std::move(options)));
}

Result<Tokens> Authenticator::passwordLogin(const Context& ctx, const std::string& username,
                                            const std::string& password) const {
    auto r = passwordWithScope(ctx, username, password, joinScopes(fullScopes));
    if (r || !r.error().is(core::ErrorKind::PermissionDenied)) return r;
    // The service may not grant the credentials scope to this client: one more try without it.
    return passwordWithScope(ctx, username, password, joinScopes(baseScopes));
}

Result<Tokens> Authenticator::passwordWithScope(const Context& ctx, const std::string& username,
                                                const std::string& password, const std::string& scope) const {
    Form f{{"grant_type", "password"},
           {"username", username},
           {"password", password},
           {"client_id", cfg_->oauthClientId},
           {"scope", scope}};
    addClientSecret(f);
    return tokenRequest(ctx, f);
}

Result<Tokens> Authenticator::refresh(const Context& ctx, const std::string& refreshToken) const {
    Form f{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", cfg_->oauthClientId}};
    addClientSecret(f);
    return tokenRequest(ctx, f);
}

Result<Tokens> Authenticator::exchange(const Context& ctx, const std::string& code,
                                       const std::string& verifier) const {
    Form f{{"grant_type", "authorization_code"},
           {"code", code},
           {"redirect_uri", config::redirectUri(*cfg_)},
           {"client_id", cfg_->oauthClientId},
           {"code_verifier", verifier}};
    addClientSecret(f);
    return tokenRequest(ctx, f);
}

void Authenticator::addClientSecret(Form& form) const {
    if (!cfg_->oauthClientSecret.empty()) form["client_secret"] = cfg_->oauthClientSecret;
}

Result<Tokens> Authenticator::tokenRequest(const Context& ctx, const Form& form) const {
    http::Request req;
    req.method = "POST";
    req.url = config::tokenUrl(*cfg_);
    // A malformed base URL is a build failure of the request, not a transport one.
    if (!http::parseUrl(req.url)) {
        return core::fail(fmt::format("neplatná adresa služby „{}\"", req.url), core::ErrorKind::InvalidInput);
    }
    if (auto ok = api::checkServiceUrl(req.url); !ok) return core::fail(ok.error());
    // Every token form carries a secret (the password, the client's, a refresh token or a
    // code), so the HTTP layer keeps the request to its origin.
    req.body = encodeForm(form);
    req.setHeader("Content-Type", "application/x-www-form-urlencoded");
    req.setHeader("Accept", "application/json");
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.requestTimeout);
    // One byte past the cap tells an answer that is too long from one that just fits.
    req.maxBody = http::kMaxBodyBytes + 1;
    req.partialBody = true;

    // Reading and decoding the answer share the time limit.
    const Context within = Context::withTimeout(ctx, options_.requestTimeout);
    auto answer = http::send(ctx, req);
    if (!answer) return core::fail(core::Error::wrap("token endpoint nedostupný: ", answer.error()));
    if (answer->body.size() > http::kMaxBodyBytes) {
        return core::fail(fmt::format("odpověď token endpointu je větší než {}", http::sizeText(http::kMaxBodyBytes)));
    }
    const int status = answer->status;

    auto tr = decode(answer->body, within);
    if (!tr) {
        if (auto e = within.err()) return core::fail(core::Error::wrap("token endpoint nedostupný: ", *e));
        return core::fail(fmt::format("neplatná odpověď token endpointu (HTTP {})", status));
    }
    if (!tr->error.empty()) {
        return core::fail(fmt::format("OAuth chyba: {} {}", tr->error, tr->errorDescription), kindOfOauthError(tr->error));
    }
    if (tr->accessToken.empty()) return core::fail(fmt::format("token endpoint nevrátil access token (HTTP {})", status));

    // Capped so that an absurd lifetime cannot overflow the clock.
    constexpr int64_t maxLifetime = int64_t{100} * 365 * 24 * 3600;
    auto now = Clock::now();
    return Tokens{tr->accessToken, tr->refreshToken,
                  now + std::chrono::seconds(std::clamp<int64_t>(tr->expiresIn, -maxLifetime, maxLifetime)), tr->scope};
}

}  // namespace saldex::oauth
