/*
 * Runs the OAuth 2.0 endpoints: a sign-in page that hands out authorization codes, and a token
 * endpoint that takes passwords, refresh tokens and those codes. /authorize checks the client's
 * request, shows the form and, after a valid sign-in, stores a code with the PKCE challenge and
 * redirects with it. /token redeems the code once, and issue() registers the new access token with
 * the service so that its REST side can accept it. The routes share one OAuthState, whose mutex
 * guards the codes and refresh tokens. Refresh tokens can also be kept in a file, which is read at
 * setup and rewritten when they change.
 */
#include "standin/oauth_side.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "standin/service_standin.h"
#include "standin/markup.h"

namespace saldex::standin {

namespace {

using Clock = std::chrono::steady_clock;

const std::set<std::string> kKnownScopes = {"company:read", "accounting_core:read", "accounting_core:write",
                                            "accounting_core:credentials"};

// What the authorization request said, kept because the token request must repeat the client and
// redirect URI exactly and prove the challenge.
struct PendingCode {
    std::string user, clientId, redirectUri, challenge, scope;
    Clock::time_point expires;
};

// Held by shared_ptr in each route's handler, so it lives as long as the routes do. mu guards
// refreshTokens and codes; cfg is only read once the routes exist, so handlers use it without the
// lock.
struct OAuthState {
    ServiceStandin* standin = nullptr;  // outlives the routes that use this state
    json cfg;
    std::mutex mu;
    std::map<std::string, std::string> refreshTokens;  // token -> user
    std::map<std::string, PendingCode> codes;
    // Where the refresh tokens outlive this process (the demo's sign-in across its runs).
    std::filesystem::path rememberIn;
};

// The caller must hold st.mu. The whole map is written each time, so tokens that were rotated away
// or revoked leave the file as well.
void remember(const OAuthState& st) {
    if (st.rememberIn.empty()) return;
    // Not fatal: the next run only asks for a sign-in again; say why it will.
    if (auto w = platform::writeFileOwnerOnly(st.rememberIn, json(st.refreshTokens).dump()); !w) {
        fmt::print(stderr, "saldex-standin: sign-ins will not outlive this run: {}\n", w.error().text());
    }
}

// 24 random bytes become 48 hex digits, so the token needs no escaping in a form or URL; with
// "at-" it has 51 characters.
std::string randomToken(const char* prefix) {
    unsigned char b[24];
    RAND_bytes(b, sizeof b);
    std::string out = prefix;
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
}

// The PKCE S256 transform: base64url of the SHA-256 digest, without padding. The 32 bytes encode
// to 44 characters, which with the closing NUL fit the buffer; dropping one "=" leaves 43. The
// padding and alphabet must match the client's form, because the challenge is compared as plain
// text.
std::string s256(const std::string& verifier) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    unsigned char b64[64] = {};
    int n = EVP_EncodeBlock(b64, d, sizeof d);
    std::string s(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

std::string param(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

std::string withQuery(const std::string& base, const std::vector<std::pair<std::string, std::string>>& q) {
    std::string out = base;
    // Joins with "&" if the base already has a query. A base ending in /callback with code and
    // state becomes /callback?code=...&state=....
    char sep = base.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [k, v] : q) {
        out += sep + httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
        sep = '&';
    }
    return out;
}

void tokenError(httplib::Response& res, int status, const std::string& code, const std::string& description) {
    res.status = status;
    res.set_content(json{{"error", code}, {"error_description", description}}.dump(), "application/json");
}

// The answer of a successful grant, shaped by the fixture's lifetimes and switches.
void issue(OAuthState& st, httplib::Response& res, const std::string& user, const std::string& scope,
           const std::string& refreshToken) {
    // The caller must hold st.mu, as a refresh token may be added below. An empty user means that
    // the answer carries no new refresh token.
    const std::string accessToken = randomToken("at-");
    json out = {{"access_token", accessToken}, {"token_type", "Bearer"}, {"scope", scope}};
    // Three cases: no setting gives 3600 seconds; null leaves expires_in out and registers the
    // token without an expiry; a value that is not an integer is sent to the client as it stands,
    // also without a registered expiry.
    const json lifetime = st.cfg.contains("accessTokenLifetime") ? st.cfg["accessTokenLifetime"] : json(3600);
    if (!lifetime.is_null()) out["expires_in"] = lifetime;
    // The REST side accepts the token until the lifetime told to the agent has passed.
    st.standin->addAccessToken(accessToken, lifetime.is_number_integer()
                                                ? std::optional(Clock::now() + std::chrono::seconds(lifetime.get<int64_t>()))
                                                : std::nullopt);
    if (!refreshToken.empty()) {
        out["refresh_token"] = refreshToken;
    } else if (!user.empty()) {
        std::string rt = randomToken("rt-");
        st.refreshTokens[rt] = user;
        remember(st);
        out["refresh_token"] = rt;
    }
    res.set_content(out.dump(), "application/json");
}

// Splits the scope at white space and stops at the first one refused, which is the only case that
// sets why. An empty scope passes.
bool scopeAllowed(const OAuthState& st, const std::string& scope, std::string& why) {
    std::istringstream in(scope);
    for (std::string s; in >> s;) {
        if (!kKnownScopes.contains(s)) {
            why = "unknown scope " + s;
            return false;
        }
        if (s == "accounting_core:credentials" && st.cfg.value("rejectCredentialsScope", false)) {
            why = "the scope accounting_core:credentials is not allowed for this client";
            return false;
        }
    }
    return true;
}

// With no users in the fixture, nobody can sign in.
bool userValid(const OAuthState& st, const std::string& user, const std::string& password) {
    const json users = st.cfg.value("users", json::array());
    for (const auto& u : users) {
        if (u.value("username", "") == user && u.value("password", "") == password) return true;
    }
    return false;
}

void handleToken(OAuthState& st, const httplib::Request& req, httplib::Response& res) {
    // A slow token endpoint widens the window in which two refreshes could overlap.
    if (int delay = st.cfg.value("tokenDelayMs", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // The error modes answer before the request is looked at, so even a valid one fails and its
    // code or refresh token stays unused.
    const std::string mode = st.cfg.value("errorMode", "");
    if (mode == "empty500") {
        res.status = 500;
        return;
    }
    if (mode == "html502") {
        res.status = 502;
        res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
        return;
    }
    // Carries an error and an access token together; a client that looks only for access_token
    // would take this for a success.
    if (mode == "errorWithToken") {
        res.status = 400;
        res.set_content(json{{"error", "server_error"}, {"error_description", "both"}, {"access_token", "at-x"}}.dump(),
                        "application/json");
        return;
    }
    // Tests only the start of the header, so a "; charset=utf-8" after the type is accepted.
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
        return tokenError(res, 400, "invalid_request", "form body expected");
    }
    const std::string clientId = st.cfg.value("clientId", "");
    // An empty clientId in the fixture turns this check off, and an empty clientSecret does the
    // same for the next one.
    if (!clientId.empty() && param(req, "client_id") != clientId) {
        return tokenError(res, 401, "invalid_client", "unknown client");
    }
    const std::string secret = st.cfg.value("clientSecret", "");
    if (!secret.empty() && param(req, "client_secret") != secret) {
        return tokenError(res, 401, "invalid_client", "client authentication failed");
    }

    // Held to the end of the request, so finding a token, erasing it and issuing its successor are
    // one step. Of two refreshes with the same rotating token, the second finds it gone and gets
    // invalid_grant. The delay above is slept without the lock.
    std::lock_guard lk(st.mu);
    const std::string grant = param(req, "grant_type");
    const bool issueRt = st.cfg.value("issueRefreshToken", true);
    if (grant == "password") {
        std::string scope = param(req, "scope"), why;
        if (!scopeAllowed(st, scope, why)) return tokenError(res, 400, "invalid_scope", why);
        if (!userValid(st, param(req, "username"), param(req, "password"))) {
            return tokenError(res, 400, "invalid_grant", "Neplatné přihlašovací jméno nebo heslo.");
        }
        // Passing an empty user is how issueRefreshToken = false keeps the refresh token out of
        // the answer.
        return issue(st, res, issueRt ? param(req, "username") : "", scope, "");
    }
    if (grant == "refresh_token") {
        if (req.has_param("scope")) return tokenError(res, 400, "invalid_request", "scope is not accepted here");
        auto it = st.refreshTokens.find(param(req, "refresh_token"));
        if (it == st.refreshTokens.end()) return tokenError(res, 400, "invalid_grant", "Refresh token is invalid.");
        // Copied first, because erase() invalidates the iterator.
        std::string user = it->second;
        if (st.cfg.value("rotateRefreshTokens", true)) {
            // Not saved here: issue() writes the file after adding the successor, so the file goes
            // from the old token to the new one in a single write.
            st.refreshTokens.erase(it);
            return issue(st, res, user, "", "");
        }
        // Without rotation the answer has no refresh_token, and the client goes on using the one
        // it sent.
        return issue(st, res, "", "", "");
    }
    if (grant == "authorization_code") {
        auto it = st.codes.find(param(req, "code"));
        if (it == st.codes.end()) return tokenError(res, 400, "invalid_grant", "Authorization code is invalid.");
        PendingCode pc = it->second;
        st.codes.erase(it);  // single use, whatever the outcome
        // The comparison includes equality, so a codeLifetime of 0 makes a code that has expired
        // by the time it is redeemed.
        if (Clock::now() >= pc.expires) return tokenError(res, 400, "invalid_grant", "Authorization code expired.");
        if (param(req, "redirect_uri") != pc.redirectUri) return tokenError(res, 400, "invalid_grant", "redirect_uri mismatch.");
        if (param(req, "client_id") != pc.clientId) return tokenError(res, 400, "invalid_grant", "client_id mismatch.");
        // Only the client that began the sign-in knows the verifier behind the stored challenge,
        // so a code alone is not enough.
        if (s256(param(req, "code_verifier")) != pc.challenge) {
            return tokenError(res, 400, "invalid_grant", "PKCE verification failed.");
        }
        return issue(st, res, issueRt ? pc.user : "", pc.scope, "");
    }
    tokenError(res, 400, "unsupported_grant_type", "grant_type " + grant);
}

// The redirect URI must lead back to the agent's loopback listener.
bool loopbackRedirect(const std::string& uri) {
    const std::string prefix = "http://127.0.0.1:";
    if (uri.rfind(prefix, 0) != 0) return false;
    auto slash = uri.find('/', prefix.size());
    // The first character after the prefix that is not a digit must be the slash, and the rest
    // must be exactly "/callback". So port 5000 passes, while an empty port, "80@host" and
    // "/callback?x=1" are refused.
    return slash != std::string::npos && slash > prefix.size() && uri.substr(slash) == "/callback" &&
           uri.find_first_not_of("0123456789", prefix.size()) == slash;
}

// The request parameters that the form carries from the GET to the POST. The server keeps nothing
// between the two, and the POST is checked afresh, so a parameter dropped here would be missing
// there.
const char* kFields[] = {"client_id", "code_challenge", "code_challenge_method", "redirect_uri",
                         "response_type", "scope", "state"};

void signInPage(httplib::Response& res, const httplib::Request& req, const std::string& message) {
    std::string hidden;
    for (const char* f : kFields) {
        // The values come from the request's query or form, so they are escaped to stay inside
        // their attributes.
        hidden += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">\n", f, escapeMarkup(param(req, f)));
    }
    res.set_content(
        fmt::format("<!DOCTYPE html>\n<html lang=\"cs\"><head><meta charset=\"utf-8\"><title>Saldex – přihlášení</title>"
                    "</head><body><h1>Přihlášení do Saldexu (lokální náhrada služby)</h1>{}\n"
                    "<form method=\"post\" action=\"/authorize\">\n{}"
                    "<label>E-mail <input name=\"username\"></label>\n"
                    "<label>Heslo <input type=\"password\" name=\"password\"></label>\n"
                    "<button type=\"submit\">Přihlásit</button>\n"
                    "<button type=\"submit\" name=\"deny\" value=\"1\">Zamítnout</button>\n</form></body></html>\n",
                    message.empty() ? "" : "<p>" + escapeMarkup(message) + "</p>", hidden),
        "text/html; charset=utf-8");
}

// Serves both GET and POST. The redirect URI is checked first because later errors are reported by
// redirecting to it; a bad one is answered directly with 400.
void handleAuthorize(OAuthState& st, const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = param(req, "redirect_uri");
    if (!loopbackRedirect(redirect)) {
        res.status = 400;
        res.set_content("redirect_uri must be http://127.0.0.1:<port>/callback", "text/plain");
        return;
    }
    // Returned unchanged with success and failure alike, so that the client can match the redirect
    // to the request it sent.
    const std::string state = param(req, "state");
    auto fail = [&](const std::string& code, const std::string& description) {
        res.set_redirect(withQuery(redirect, {{"error", code}, {"error_description", description}, {"state", state}}));
    };
    const std::string clientId = st.cfg.value("clientId", "");
    if (!clientId.empty() && param(req, "client_id") != clientId) return fail("unauthorized_client", "unknown client");
    if (param(req, "response_type") != "code") return fail("unsupported_response_type", "");
    if (param(req, "code_challenge_method") != "S256" || param(req, "code_challenge").empty()) {
        return fail("invalid_request", "PKCE S256 is required");
    }
    std::string why;
    if (!scopeAllowed(st, param(req, "scope"), why)) return fail("invalid_scope", why);
    if (auto e = st.cfg.value("authorizeError", ""); !e.empty()) return fail(e, "");
    // A GET ends here, after the checks, so the form is shown only for a request that passed them.
    if (req.method == "GET") return signInPage(res, req, "");

    // Comes before the password check, so the deny button works with the fields left empty.
    if (!param(req, "deny").empty()) return fail("access_denied", "");
    const std::string user = param(req, "username");
    // A wrong password shows the form again with the same hidden fields instead of redirecting, so
    // the user can retry within the same request.
    if (!userValid(st, user, param(req, "password"))) return signInPage(res, req, "Neplatný e-mail nebo heslo.");
    std::string code = randomToken("code-");
    {
        // Covers only the insertion; the password check and the random code need no shared state.
        std::lock_guard lk(st.mu);
        st.codes[code] = PendingCode{user, param(req, "client_id"), redirect, param(req, "code_challenge"),
                                     param(req, "scope"),
                                     Clock::now() + std::chrono::seconds(st.cfg.value("codeLifetime", 60))};
    }
    res.set_redirect(withQuery(redirect, {{"code", code}, {"state", state}}));
}

}  // namespace

// Must run before the routes are used, as it fills the state without taking the lock.
void addOauthSide(ServiceStandin& s) {
    auto st = std::make_shared<OAuthState>();
    st->standin = &s;
    st->cfg = s.fixture().contains("oauth") ? s.fixture()["oauth"] : json::object();
    json seeded = st->cfg.value("refreshTokens", json::object());
    st->rememberIn = st->cfg.value("rememberIn", "");
    if (!st->rememberIn.empty()) {
        if (auto kept = platform::readRegularFile(st->rememberIn, 1 << 20)) {
            json earlier = json::parse(*kept, nullptr, false);
            // Adds the remembered tokens to those of the fixture; for a token found in both, the
            // remembered user wins. A file that cannot be read, or holds something other than a
            // JSON object, leaves the fixture's tokens as they are.
            if (earlier.is_object()) seeded.update(earlier);
        }
    }
    for (const auto& [token, user] : seeded.items()) {
        // Entries whose user is not a string are skipped.
        if (user.is_string()) st->refreshTokens[token] = user.get<std::string>();
    }
    s.server().Post("/token", [st](const httplib::Request& req, httplib::Response& res) { handleToken(*st, req, res); });
    // One handler for both methods, so the form's POST passes the same checks as the GET that
    // showed it.
    auto authorize = [st](const httplib::Request& req, httplib::Response& res) { handleAuthorize(*st, req, res); };
    s.server().Get("/authorize", authorize);
    s.server().Post("/authorize", authorize);
    // Revokes every refresh token, as a password change does: the next refresh is refused.
    s.server().Delete("/_standin/refresh-tokens", [st](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lk(st->mu);
        st->refreshTokens.clear();
        remember(*st);
        res.status = 204;
    });
}

}  // namespace saldex::standin
