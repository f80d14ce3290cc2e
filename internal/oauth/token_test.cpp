#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <set>
#include <thread>

#include "oauth/oauth.h"
#include "standin/service_standin.h"
#include "testutil/server_thread.h"

namespace saldex::oauth {
namespace {

using nlohmann::json;
using standin::ServiceStandin;
using testing::HasSubstr;
using testing::Not;

std::shared_ptr<config::Config> configFor(const std::string& url, const std::string& secret = "") {
    auto c = std::make_shared<config::Config>();
    c->saldexUrl = url;
    c->oauthClientId = "agent";
    c->oauthClientSecret = secret;
    return c;
}

json demoFixture(json extra = json::object()) {
    json oauth = {{"clientId", "agent"}, {"users", {{{"username", "ucetni@example.cz"}, {"password", "tajné heslo"}}}}};
    oauth.update(extra);
    return {{"oauth", oauth}};
}

// The stand-in logs a request after its answer went out; stopping it waits for the log to settle.
std::vector<standin::LoggedRequest> tokenRequests(ServiceStandin& s) {
    s.stop();
    std::vector<standin::LoggedRequest> out;
    for (const auto& r : s.requests()) {
        if (r.path == "/token") out.push_back(r);
    }
    return out;
}

std::string header(const standin::LoggedRequest& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

TEST(EncodeForm, SortsNamesAndEncodesLikeAForm) {
    struct Case {
        Form form;
        std::string want;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
        {{{"scope", "x y"}}, "scope=x+y"},
        {{{"p", "a&b=c+d%/?#"}}, "p=a%26b%3Dc%2Bd%25%2F%3F%23"},
        {{{"u", "-_.~AZaz09"}}, "u=-_.~AZaz09"},
        {{{"u", "heslo č"}}, "u=heslo+%C4%8D"},
        {{{"Z", "1"}, {"_", "2"}, {"a", "3"}}, "Z=1&_=2&a=3"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeForm(c.form), c.want);
}

TEST(Scopes, FullListExtendsTheBaseList) {
    EXPECT_EQ(joinScopes(baseScopes), "company:read accounting_core:read accounting_core:write");
    EXPECT_EQ(joinScopes(fullScopes), "company:read accounting_core:read accounting_core:write accounting_core:credentials");
}

TEST(Tokens, ValidUntilOneMinuteBeforeExpiry) {
    auto t0 = Clock::now();
    Tokens t{"at", "", t0 + std::chrono::seconds(3600), ""};
    EXPECT_FALSE(valid(nullptr, t0));
    EXPECT_TRUE(valid(&t, t0));
    EXPECT_TRUE(valid(&t, t0 + std::chrono::seconds(59 * 60) - std::chrono::milliseconds(1)));
    EXPECT_FALSE(valid(&t, t0 + std::chrono::seconds(59 * 60)));
    Tokens empty{"", "rt", t0 + std::chrono::hours(1), ""};
    EXPECT_FALSE(valid(&empty, t0));
}

TEST(TokenRequest, FormsAreSortedAndCarryOnlyTheirFields) {
    ServiceStandin s(demoFixture({{"clientSecret", "s3cret"}}));
    ASSERT_GT(s.start(), 0);
    auto a = Authenticator::create(configFor(s.url(), "s3cret"));
    auto ctx = Context::background();

    auto t = a->passwordWithScope(ctx, "ucetni@example.cz", "tajné heslo", "company:read accounting_core:read");
    ASSERT_TRUE(t) << t.error().text();
    auto r = a->refresh(ctx, t->refreshToken);
    ASSERT_TRUE(r) << r.error().text();
    (void)a->exchange(ctx, "the-code", "the-verifier");  // an unknown code: only the request counts

    // The log's order is the order the answers went out; sort the bodies by grant.
    auto reqs = tokenRequests(s);
    ASSERT_EQ(reqs.size(), 3u);
    std::set<std::string> bodies;
    for (const auto& r : reqs) bodies.insert(r.body);
    EXPECT_EQ(bodies, (std::set<std::string>{
                          "client_id=agent&client_secret=s3cret&grant_type=password&password=tajn%C3%A9+heslo&"
                          "scope=company%3Aread+accounting_core%3Aread&username=ucetni%40example.cz",
                          "client_id=agent&client_secret=s3cret&grant_type=refresh_token&refresh_token=" +
                              encodeForm({{"x", t->refreshToken}}).substr(2),
                          "client_id=agent&client_secret=s3cret&code=the-code&code_verifier=the-verifier&"
                          "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback"}));
    for (const auto& req : reqs) {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(header(req, "Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(header(req, "Accept"), "application/json");
    }
}

TEST(TokenRequest, NoClientSecretFieldWhenNoneIsConfigured) {
    ServiceStandin s(demoFixture());
    ASSERT_GT(s.start(), 0);
    auto a = Authenticator::create(configFor(s.url()));
    auto ctx = Context::background();
    auto t = a->passwordLogin(ctx, "ucetni@example.cz", "tajné heslo");
    ASSERT_TRUE(t) << t.error().text();
    // Only the requests count here, not the answers.
    (void)a->refresh(ctx, t->refreshToken);
    (void)a->exchange(ctx, "c", "v");
    auto reqs = tokenRequests(s);
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& req : reqs) EXPECT_THAT(req.body, Not(HasSubstr("client_secret")));
}

TEST(TokenRequest, SuccessfulGrantFillsTokens) {
    ServiceStandin s(demoFixture({{"accessTokenLifetime", 3600}}));
    ASSERT_GT(s.start(), 0);
    auto a = Authenticator::create(configFor(s.url()));
    auto before = Clock::now();
    auto t = a->passwordLogin(Context::background(), "ucetni@example.cz", "tajné heslo");
    auto after = Clock::now();
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_FALSE(t->accessToken.empty());
    EXPECT_FALSE(t->refreshToken.empty());
    EXPECT_EQ(t->scope, joinScopes(fullScopes));
    EXPECT_GE(t->expiry, before + std::chrono::seconds(3600));
    EXPECT_LE(t->expiry, after + std::chrono::seconds(3600));
    EXPECT_TRUE(valid(&*t));
}

TEST(PasswordLogin, FallsBackToBaseScopesOnceOnInvalidScope) {
    ServiceStandin s(demoFixture({{"rejectCredentialsScope", true}}));
    ASSERT_GT(s.start(), 0);
    auto a = Authenticator::create(configFor(s.url()));
    auto t = a->passwordLogin(Context::background(), "ucetni@example.cz", "tajné heslo");
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->scope, joinScopes(baseScopes));
    auto reqs = tokenRequests(s);
    ASSERT_EQ(reqs.size(), 2u);
    std::set<std::string> scopes;
    for (const auto& r : reqs) scopes.insert(r.query.at("scope"));
    EXPECT_EQ(scopes, (std::set<std::string>{joinScopes(fullScopes), joinScopes(baseScopes)}));
}

TEST(PasswordLogin, NoFallbackOnOtherErrors) {
    ServiceStandin s(demoFixture());
    ASSERT_GT(s.start(), 0);
    auto a = Authenticator::create(configFor(s.url()));
    auto t = a->passwordLogin(Context::background(), "ucetni@example.cz", "spatne-heslo");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "OAuth chyba: invalid_grant Neplatné přihlašovací jméno nebo heslo.");
    EXPECT_EQ(tokenRequests(s).size(), 1u);
}

TEST(PasswordLogin, SecondErrorReplacesTheFirst) {
    // Both scope lists refused: the answer to the second request is what the caller sees.
    httplib::Server srv;
    int calls = 0;
    srv.Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
        ++calls;
        res.status = 400;
        bool full = req.get_param_value("scope").find("credentials") != std::string::npos;
        res.set_content(json{{"error", "invalid_scope"}, {"error_description", full ? "first" : "second"}}.dump(),
                        "application/json");
    });
    testutil::ServerThread serving;
    int port = serving.start(srv);
    auto a = Authenticator::create(configFor("http://127.0.0.1:" + std::to_string(port)));
    auto t = a->passwordLogin(Context::background(), "u", "p");
    serving.stop();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "OAuth chyba: invalid_scope second");
    EXPECT_EQ(calls, 2);
}

// A token endpoint that answers every request with the given status, type and body.
class CannedEndpoint {
public:
    CannedEndpoint(int status, std::string type, std::string body) {
        // A 64 MiB answer to a client slowed down (wine on a busy machine) must not be cut
        // by the server's default 5 s write limit: that would read as a broken connection.
        srv_.set_write_timeout(std::chrono::seconds(120));
        srv_.Post("/token", [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            if (!body.empty() || !type.empty()) res.set_content(body, type.empty() ? "text/plain" : type);
        });
        port_ = serving_.start(srv_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server srv_;
    testutil::ServerThread serving_;
    int port_ = 0;
};

// "0,0,…,0": n numbers.
std::string zeros(size_t n) {
    std::string out = "0";
    for (size_t i = 1; i < n; ++i) out += ",0";
    return out;
}

TEST(TokenRequest, AnswersMapToTheirErrors) {
    using core::ErrorKind;
    struct Case {
        const char* name;
        int status;
        std::string type, body, want;  // want empty: success
        ErrorKind kind = ErrorKind::Other;
    };
    const Case cases[] = {
        {"invalid grant", 400, "application/json",
         R"({"error":"invalid_grant","error_description":"Token expired."})", "OAuth chyba: invalid_grant Token expired.",
         ErrorKind::Unauthenticated},
        {"error without description", 400, "application/json", R"({"error":"access_denied"})",
         "OAuth chyba: access_denied ", ErrorKind::Unauthenticated},
        {"scope not granted", 400, "application/json", R"({"error":"invalid_scope"})", "OAuth chyba: invalid_scope ",
         ErrorKind::PermissionDenied},
        {"malformed request", 400, "application/json", R"({"error":"invalid_request"})",
         "OAuth chyba: invalid_request ", ErrorKind::InvalidInput},
        {"error wins over token", 200, "application/json", R"({"error":"server_error","access_token":"at"})",
         "OAuth chyba: server_error "},
        {"empty 500", 500, "", "", "neplatná odpověď token endpointu (HTTP 500)"},
        {"html 502", 502, "text/html", "<html><body>Bad gateway</body></html>",
         "neplatná odpověď token endpointu (HTTP 502)"},
        {"expires_in as string", 200, "application/json", R"({"access_token":"at","expires_in":"3600"})",
         "neplatná odpověď token endpointu (HTTP 200)"},
        {"array", 200, "application/json", R"([1,2])", "neplatná odpověď token endpointu (HTTP 200)"},
        {"empty object", 200, "application/json", "{}", "token endpoint nevrátil access token (HTTP 200)"},
        {"json null", 200, "application/json", "null", "token endpoint nevrátil access token (HTTP 200)"},
        {"empty access token", 201, "application/json", R"({"access_token":""})",
         "token endpoint nevrátil access token (HTTP 201)"},
        {"trailing text ignored", 200, "application/json", R"({"access_token":"at","expires_in":60} trailing)", ""},
        {"null members", 200, "application/json", R"({"access_token":"at","refresh_token":null,"expires_in":null})", ""},
        {"non-200 with token", 201, "application/json", R"({"access_token":"at","unknown":{"x":1}})", ""},
        {"over 64 MiB", 200, "application/json",
         R"({"access_token":"at","padding":")" + std::string(size_t{64} << 20, 'x') + "\"}",
         "odpověď token endpointu je větší než 64 MiB"},
        {"more values than any answer", 200, "application/json",
         R"({"access_token":"at","padding":[)" + zeros(size_t{1} << 20) + "]}",
         "neplatná odpověď token endpointu (HTTP 200)"},
        {"deep nesting beside the token", 200, "application/json",
         R"({"access_token":"at","x":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CannedEndpoint ep(c.status, c.type, c.body);
        auto a = Authenticator::create(configFor(ep.url()));
        auto t = a->refresh(Context::background(), "rt");
        if (c.want.empty()) {
            ASSERT_TRUE(t) << t.error().text();
            EXPECT_EQ(t->accessToken, "at");
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().text(), c.want);
            EXPECT_EQ(t.error().kind(), c.kind);
        }
    }
}

TEST(TokenRequest, AnswerWithoutExpiryOrRefreshTokenIsNeverValid) {
    CannedEndpoint ep(200, "application/json", R"({"access_token":"at","token_type":"Bearer"})");
    auto a = Authenticator::create(configFor(ep.url()));
    auto t = a->refresh(Context::background(), "rt");
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->refreshToken, "");
    EXPECT_FALSE(valid(&*t));
}

// A port with a listener that accepts and never answers.
class SilentPort {
public:
    int port() const { return port_; }
    // Closing the listener leaves a port where nobody listens.
    void close() { acceptor_.close(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
    int port_ = acceptor_.local_endpoint().port();
};

TEST(TokenRequest, TransportFailuresAreUnreachable) {
    {
        SilentPort p;
        p.close();
        auto a = Authenticator::create(configFor("http://127.0.0.1:" + std::to_string(p.port())));
        auto t = a->passwordLogin(Context::background(), "user", "pw-never-shown");
        ASSERT_FALSE(t);
        EXPECT_THAT(t.error().text(), testing::StartsWith("token endpoint nedostupný: "));
        EXPECT_THAT(t.error().text(), Not(HasSubstr("pw-never-shown")));
        EXPECT_EQ(t.error().kind(), core::ErrorKind::Unavailable);
        EXPECT_EQ(t.error().text(), fmt::format("token endpoint nedostupný: spojení odmítnuto: 127.0.0.1:{}", p.port()));
    }
    {
        SilentPort p;
        auto a = Authenticator::create(configFor("http://127.0.0.1:" + std::to_string(p.port())),
                                       {nullptr, std::chrono::milliseconds(100)});
        auto t = a->refresh(Context::background(), "rt");
        ASSERT_FALSE(t);
        EXPECT_THAT(t.error().text(), testing::StartsWith("token endpoint nedostupný: "));
        EXPECT_EQ(t.error().kind(), core::ErrorKind::DeadlineExceeded);
        EXPECT_EQ(t.error().text(), fmt::format("token endpoint nedostupný: server neodpověděl do 100 ms: 127.0.0.1:{}", p.port()));
    }
    {
        SilentPort p;
        auto a = Authenticator::create(configFor("http://127.0.0.1:" + std::to_string(p.port())));
        auto ctx = Context::withCancel(Context::background());
        std::thread canceller([ctx] { ctx.cancel(); });
        auto t = a->refresh(ctx, "rt");
        canceller.join();
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text(), "token endpoint nedostupný: operace byla zrušena");
        auto expired = a->refresh(Context::withTimeout(Context::background(), std::chrono::milliseconds(50)), "rt");
        ASSERT_FALSE(expired);
        EXPECT_EQ(expired.error().text(), "token endpoint nedostupný: vypršel časový limit");
    }
}

TEST(TokenRequest, ARedirectToAnotherOriginCarriesNoSecret) {
    ServiceStandin other(demoFixture({{"clientSecret", "s3cret"}}));
    ASSERT_GT(other.start(), 0);
    ServiceStandin s(demoFixture({{"clientSecret", "s3cret"}}));
    for (int status : {302, 303, 307, 308}) {
        s.server().Post(fmt::format("/away{}/token", status), [&, status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", other.url() + "/token");
        });
    }
    s.server().Post("/here/token", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/token");
    });
    ASSERT_GT(s.start(), 0);
    const std::string refused = "token endpoint nedostupný: přesměrování na jiný server „" + other.url() +
                                "\" odmítnuto: přihlašovací údaje se posílají jen službě";
    for (int status : {302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        auto a = Authenticator::create(configFor(s.url() + fmt::format("/away{}", status), "s3cret"));
        auto ctx = Context::background();
        for (const auto& got : {a->passwordLogin(ctx, "ucetni@example.cz", "tajné heslo"), a->refresh(ctx, "rt"),
                                a->exchange(ctx, "the-code", "the-verifier")}) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), refused);
        }
    }
    EXPECT_TRUE(tokenRequests(other).empty());
    EXPECT_TRUE(other.requests().empty());

    // Within the origin the form goes along, and the sign-in works.
    auto a = Authenticator::create(configFor(s.url() + "/here", "s3cret"));
    auto t = a->passwordLogin(Context::background(), "ucetni@example.cz", "tajné heslo");
    ASSERT_TRUE(t) << t.error().text();
    auto reqs = tokenRequests(s);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_THAT(reqs[0].body, HasSubstr("password=tajn%C3%A9+heslo"));
    EXPECT_THAT(reqs[0].body, HasSubstr("client_secret=s3cret"));
}

// Every path that would send the password or a token refuses plain http to another
// machine before anything leaves: the grants and the browser sign-in alike.
TEST(TokenRequest, PlainHttpToAnotherMachineSendsNothing) {
    int opened = 0;
    auto a = Authenticator::create(configFor("http://saldex.invalid", "s3cret"), {[&](const std::string&) -> Result<void> {
                                       ++opened;
                                       return {};
                                   }});
    const std::string want =
        "nešifrované spojení se službou „saldex.invalid\" odmítnuto: heslo a tokeny by šly po síti čitelně. "
        "Nastavte SALDEX_URL na adresu https:// (http:// je dovoleno jen pro tento počítač).";
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    for (const auto& got : {a->passwordLogin(ctx, "ucetni@example.cz", "tajné heslo"), a->refresh(ctx, "rt"),
                            a->exchange(ctx, "the-code", "the-verifier"), a->login(ctx, nullptr)}) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), want);
    }
    EXPECT_EQ(opened, 0);
}

TEST(TokenRequest, MalformedBaseURLIsReturnedUnwrapped) {
    auto a = Authenticator::create(configFor("http://[::1"));
    auto t = a->refresh(Context::background(), "rt");
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().text(), Not(HasSubstr("token endpoint nedostupný")));
    EXPECT_THAT(t.error().text(), HasSubstr("http://[::1/token"));
}

}  // namespace
}  // namespace saldex::oauth
