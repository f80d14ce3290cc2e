#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/decode.h"
#include "api/transfer_guard.h"
#include "oauth/oauth.h"
#include "platform/open_url.h"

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

bool Valid(const Tokens* t, Clock::time_point now) {
    return t != nullptr && !t->AccessToken.empty() && now < t->Expiry - std::chrono::seconds(60);
}

namespace {

std::string queryEscape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) != 0 && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Ends the transfer as soon as the caller's context ends.
int onProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const Context*>(ctx)->done() ? 1 : 0;
}

// Members of the token answer; a missing or null member stays empty.
struct tokenResponse {
    std::string AccessToken, RefreshToken, TokenType, Scope, Error, ErrorDescription;
    int64_t ExpiresIn = 0;
};

bool readString(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Decodes the first JSON value of the body; what follows it is ignored.
bool decode(const std::string& body, const Context& ctx, tokenResponse& r) {
    auto doc = api::decode::parse(body, ctx, api::decode::Rest::Ignored);
    if (!doc) return false;
    const json& j = *doc;
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer()) return false;
        r.ExpiresIn = it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? INT64_MAX : it->get<int64_t>();
    }
    return readString(j, "access_token", r.AccessToken) && readString(j, "refresh_token", r.RefreshToken) &&
           readString(j, "token_type", r.TokenType) && readString(j, "scope", r.Scope) &&
           readString(j, "error", r.Error) && readString(j, "error_description", r.ErrorDescription);
}

}  // namespace

std::string encodeForm(const Form& f) {
    std::string out;
    for (const auto& [k, v] : f) {
        if (!out.empty()) out += '&';
        out += queryEscape(k) + '=' + queryEscape(v);
    }
    return out;
}

std::shared_ptr<Authenticator> Authenticator::New(std::shared_ptr<const config::Config> cfg) {
    static CurlGlobal once;
    auto a = std::shared_ptr<Authenticator>(new Authenticator(std::move(cfg)));
    a->OpenBrowser = platform::openURL;
    return a;
}

Result<Tokens> Authenticator::PasswordLogin(const Context& ctx, const std::string& username,
                                            const std::string& password) const {
    auto r = passwordWithScope(ctx, username, password, joinScopes(fullScopes));
    if (r || r.error().text().find("invalid_scope") == std::string::npos) return r;
    // The service may not grant the credentials scope to this client: one more try without it.
    return passwordWithScope(ctx, username, password, joinScopes(baseScopes));
}

Result<Tokens> Authenticator::passwordWithScope(const Context& ctx, const std::string& username,
                                                const std::string& password, const std::string& scope) const {
    Form f{{"grant_type", "password"},
           {"username", username},
           {"password", password},
           {"client_id", cfg_->OAuthClientID},
           {"scope", scope}};
    addClientSecret(f);
    return tokenRequest(ctx, f);
}

Result<Tokens> Authenticator::Refresh(const Context& ctx, const std::string& refreshToken) const {
    Form f{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", cfg_->OAuthClientID}};
    addClientSecret(f);
    return tokenRequest(ctx, f);
}

Result<Tokens> Authenticator::exchange(const Context& ctx, const std::string& code,
                                       const std::string& verifier) const {
    Form f{{"grant_type", "authorization_code"},
           {"code", code},
           {"redirect_uri", config::RedirectURI(*cfg_)},
           {"client_id", cfg_->OAuthClientID},
           {"code_verifier", verifier}};
    addClientSecret(f);
    return tokenRequest(ctx, f);
}

void Authenticator::addClientSecret(Form& form) const {
    if (!cfg_->OAuthClientSecret.empty()) form["client_secret"] = cfg_->OAuthClientSecret;
}

Result<Tokens> Authenticator::tokenRequest(const Context& ctx, const Form& form) const {
    const std::string url = config::TokenURL(*cfg_);
    // A malformed base URL is a build failure of the request, not a transport one.
    {
        CURLU* u = curl_url();
        CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
        curl_url_cleanup(u);
        if (uc != CURLUE_OK) return core::fail(fmt::format("neplatná adresa služby „{}\": {}", url, curl_url_strerror(uc)));
    }
    if (auto ok = api::checkServiceURL(url); !ok) return std::unexpected(ok.error());

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return core::fail("nelze vytvořit HTTP požadavek");
    const std::string body = encodeForm(form);
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Accept: application/json");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headersGuard(headers, curl_slist_free_all);

    auto limit = requestTimeout;
    bool limitedByCaller = false;
    if (auto left = ctx.remaining(); left && *left < limit) {
        limit = *left;
        limitedByCaller = true;
    }
    long limitMs = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));

    // Reading and decoding the answer share the time limit.
    const Context within = Context::withTimeout(ctx, requestTimeout);
    CURL* c = h.get();
    api::CappedBody answer(c, api::kMaxAnswerBytes);
    // Every token form carries a secret: the password, the client's, a refresh token or a code.
    api::RedirectGuard guard(c, url, true);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect keeps the POST body only where the standard says so (307/308).
    curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);

    CURLcode rc = ctx.done() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(c);
    if (rc != CURLE_OK) {
        if (auto e = ctx.err()) return core::fail(core::Error::wrap("token endpoint nedostupný: ", *e));
        if (auto refused = guard.refusal()) return core::fail(core::Error::wrap("token endpoint nedostupný: ", *refused));
        if (answer.tooLarge) {
            return core::fail(fmt::format("odpověď token endpointu je větší než {}", api::sizeText(answer.max)));
        }
        // curl may notice the caller's deadline a moment before the context does.
        if (rc == CURLE_OPERATION_TIMEDOUT && limitedByCaller) {
            return core::fail(core::Error::wrap("token endpoint nedostupný: ", core::deadlineError()));
        }
        std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        auto kind = rc == CURLE_OPERATION_TIMEDOUT  ? core::ErrorKind::DeadlineExceeded
                    : rc == CURLE_COULDNT_CONNECT ? core::ErrorKind::ConnectionRefused
                                                  : core::ErrorKind::Other;
        return core::fail("token endpoint nedostupný: " + why, kind);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    tokenResponse tr;
    if (!decode(answer.body, within, tr)) {
        if (auto e = within.err()) return core::fail(core::Error::wrap("token endpoint nedostupný: ", *e));
        return core::fail(fmt::format("neplatná odpověď token endpointu (HTTP {})", status));
    }
    if (!tr.Error.empty()) return core::fail(fmt::format("OAuth chyba: {} {}", tr.Error, tr.ErrorDescription));
    if (tr.AccessToken.empty()) return core::fail(fmt::format("token endpoint nevrátil access token (HTTP {})", status));

    // Capped so that an absurd lifetime cannot overflow the clock.
    constexpr int64_t maxLifetime = int64_t{100} * 365 * 24 * 3600;
    auto now = Clock::now();
    return Tokens{tr.AccessToken, tr.RefreshToken,
                  now + std::chrono::seconds(std::clamp<int64_t>(tr.ExpiresIn, -maxLifetime, maxLifetime)), tr.Scope};
}

}  // namespace saldex::oauth
