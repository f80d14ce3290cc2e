// The REST client core over real loopback HTTP against the service stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/client.h"
#include "api/testing_env.h"
#include "core/signal.h"
#include "testutil/waitable_count.h"

namespace saldex::api {
namespace {

using nlohmann::json;
using standin::ServiceStandin;

using namespace test;

// n companies with IDs 1..n.
json companies(int n) {
    json out = json::array();
    for (int i = 1; i <= n; ++i) out.push_back({{"id", i}, {"name", "Firma " + std::to_string(i)}});
    return out;
}

std::vector<standin::LoggedRequest> requestsTo(const ServiceStandin& s, const std::string& path) {
    std::vector<standin::LoggedRequest> out;
    for (const auto& r : s.requests()) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

json rest(json extra = json::object()) {
    json r = {{"tokens", {kToken}}};
    r.update(extra);
    return r;
}

TEST(FetchAll, FortyFiveItemsThirtyPerPageTakeTwoRequests) {
    Env env(rest({{"companies", companies(45)}, {"pageSize", 30}}));
    auto all = env.client->listCompanies(env.ctx);
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->size(), 45u);
    for (size_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i].id, static_cast<int64_t>(i + 1));
    auto reqs = requestsTo(env.standin, "/api/v1/companies");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].query.at("page"), "1");
    EXPECT_EQ(reqs[1].query.at("page"), "2");
    EXPECT_EQ(header(reqs[0], "Accept"), "application/ld+json");
    EXPECT_EQ(header(reqs[0], "Authorization"), "Bearer tok");
}

TEST(FetchAll, StopsAtAnEmptyPageThoughTotalSaysMore) {
    Env env(rest({{"companies", companies(45)},
                  {"responses", {{{"path", "/api/v1/companies"},
                                  {"query", {{"page", "2"}}},
                                  {"json", {{"member", json::array()}, {"totalItems", 45}}}}}}}));
    auto all = env.client->listCompanies(env.ctx);
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(all->size(), 30u);
    EXPECT_EQ(requestsTo(env.standin, "/api/v1/companies").size(), 2u);
}

TEST(FetchAll, AFailingThirdPageReturnsTheErrorAndNoItems) {
    Env env(rest({{"companies", companies(45)},
                  {"pageSize", 10},
                  {"responses",
                   {{{"path", "/api/v1/companies"},
                     {"query", {{"page", "3"}}},
                     {"status", 503},
                     {"json", {{"detail", "Údržba"}}}}}}}));
    auto all = env.client->listCompanies(env.ctx);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), "API chyba (HTTP 503): Údržba");
    EXPECT_EQ(requestsTo(env.standin, "/api/v1/companies").size(), 3u);
}

TEST(FetchAll, WithoutTotalItemsReadsOnlyTheFirstPage) {
    Env env(rest({{"companies", companies(45)}, {"omitTotalItems", true}}));
    auto all = env.client->listCompanies(env.ctx);
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(all->size(), 30u);
    EXPECT_EQ(requestsTo(env.standin, "/api/v1/companies").size(), 1u);
}

TEST(FetchAll, APageThatRepeatsItemsIsKeptAsServedAndEnds) {
    json page1 = {{"member", companies(30)}, {"totalItems", 45}};
    Env env(rest({{"responses",
                   {{{"path", "/api/v1/companies"}, {"query", {{"page", "1"}}}, {"json", page1}},
                    {{"path", "/api/v1/companies"}, {"query", {{"page", "2"}}}, {"json", page1}}}}}));
    auto all = env.client->listCompanies(env.ctx);
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(all->size(), 60u);
    EXPECT_EQ((*all)[30].id, 1);
}

TEST(FetchAll, APathWithAQueryGetsThePageAppendedWithAmpersand) {
    Env env(rest({{"companies", companies(3)}}));
    auto all = fetchAll<Company>(*env.client, env.ctx, "/companies?name=Firma");
    ASSERT_TRUE(all) << all.error().text();
    auto reqs = requestsTo(env.standin, "/api/v1/companies");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, (std::map<std::string, std::string>{{"name", "Firma"}, {"page", "1"}}));
}

TEST(FetchAll, TunnelsOverSeveralPagesComeCompleteInPageOrder) {
    json tunnels = json::array();
    for (int i = 1; i <= 7; ++i) tunnels.push_back({{"id", 100 + i}, {"company", "/api/v1/companies/" + std::to_string(i)}});
    Env env(rest({{"tunnels", tunnels}, {"pageSize", 3}}));
    auto all = env.client->listTunnels(env.ctx);
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->size(), 7u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ((*all)[i].id, 101 + i);
        EXPECT_EQ((*all)[i].companyId(), i + 1);
    }
    EXPECT_EQ(requestsTo(env.standin, "/api/v1/pohoda-tunnels").size(), 3u);
}

// What an error status turns into, whatever the body looks like.
TEST(ApiError, MessagePrecedenceOverTheWire) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
        core::ErrorKind kind;
    };
    using core::ErrorKind;
    const std::vector<Case> cases = {
        {404, R"({"hydra:description":"Nenalezeno H","title":"Not Found"})", "API chyba (HTTP 404): Nenalezeno H",
         ErrorKind::NotFound},
        {422, R"({"detail":"   ","message":"Zpráva","title":"Titulek"})", "API chyba (HTTP 422): Zpráva",
         ErrorKind::InvalidInput},
        {403, R"({"detail":"D","hydra:description":"H","message":"M","title":"T"})", "API chyba (HTTP 403): D",
         ErrorKind::PermissionDenied},
        {400, R"({"title":"Jen titulek"})", "API chyba (HTTP 400): Jen titulek", ErrorKind::InvalidInput},
        {401, R"({"detail":" s mezerami "})", "API chyba (HTTP 401):  s mezerami ", ErrorKind::Unauthenticated},
        {404, R"({"detail":null,"title":"T"})", "API chyba (HTTP 404): T", ErrorKind::NotFound},
        {500, "<html><body><h1>500 Internal Server Error</h1></body></html>", "API chyba (HTTP 500)", ErrorKind::Other},
        {500, "", "API chyba (HTTP 500)", ErrorKind::Other},
        {502, "[]", "API chyba (HTTP 502)", ErrorKind::Unavailable},
        // A body that does not decode counts as no message at all.
        {400, R"({"detail":5,"title":"T"})", "API chyba (HTTP 400)", ErrorKind::InvalidInput},
        {409, R"({"detail":"\t\n "})", "API chyba (HTTP 409)", ErrorKind::Other},
        {401, "", "API chyba (HTTP 401)", ErrorKind::Unauthenticated},
    };
    json responses = json::array();
    for (size_t i = 0; i < cases.size(); ++i) {
        responses.push_back({{"path", "/api/v1/pohoda-tunnels/" + std::to_string(i) + "/credentials"},
                             {"status", cases[i].status},
                             {"body", cases[i].body},
                             {"contentType", "text/html"}});
    }
    Env env(rest({{"responses", responses}}));
    for (size_t i = 0; i < cases.size(); ++i) {
        auto got = env.client->getTunnelCredentials(env.ctx, static_cast<int64_t>(i));
        ASSERT_FALSE(got) << "case " << i;
        EXPECT_EQ(got.error().text(), cases[i].expected) << "case " << i;
        EXPECT_EQ(got.error().kind(), cases[i].kind) << "case " << i;
    }
}

TEST(ApiError, RawBodyNeverAppearsAndNothingIsCut) {
    std::string longDetail(5000, 'x');
    EXPECT_EQ(apiError(400, json{{"detail", longDetail}}.dump()).text(), "API chyba (HTTP 400): " + longDetail);
    EXPECT_EQ(apiError(500, "Fatal error: secret stack trace").text(), "API chyba (HTTP 500)");
}

// A 2xx/3xx answer whose body does not fit the record.
TEST(Do, UndecodableAnswersGiveInvalidAnswerErrors) {
    struct Case {
        int status;
        std::string body;
        std::string expected;  // "" = success
    };
    const std::vector<Case> cases = {
        {200, "", "neplatná odpověď API (HTTP 200): neočekávaný konec dat JSON"},
        {200, "   ", "neplatná odpověď API (HTTP 200): neočekávaný konec dat JSON"},
        {200, R"({"login":"a")", "neplatná odpověď API (HTTP 200): neočekávaný konec dat JSON"},
        {200, "<!DOCTYPE html><p>Přihlaste se</p>", "neplatná odpověď API (HTTP 200): neplatný JSON na pozici 1"},
        {200, R"({"login":"a"} x)", "neplatná odpověď API (HTTP 200): neplatný JSON na pozici 15"},
        {200, R"({"login":5})",
         "neplatná odpověď API (HTTP 200): nesprávný typ hodnoty „login\": celé číslo místo řetězce"},
        {201, R"(["login"])", "neplatná odpověď API (HTTP 201): nesprávný typ dokumentu: pole místo objektu"},
        {200, R"("text")", "neplatná odpověď API (HTTP 200): nesprávný typ dokumentu: řetězec místo objektu"},
        {200, "null", ""},
        {200, R"({"login":null,"password":"p","unknown":[1,2]})", ""},
    };
    json responses = json::array();
    for (size_t i = 0; i < cases.size(); ++i) {
        responses.push_back({{"path", "/api/v1/pohoda-tunnels/" + std::to_string(i) + "/credentials"},
                             {"status", cases[i].status},
                             {"body", cases[i].body},
                             {"contentType", "application/json"}});
    }
    Env env(rest({{"responses", responses}}));
    for (size_t i = 0; i < cases.size(); ++i) {
        auto got = env.client->getTunnelCredentials(env.ctx, static_cast<int64_t>(i));
        if (cases[i].expected.empty()) {
            EXPECT_TRUE(got) << "case " << i << ": " << got.error().text();
        } else {
            ASSERT_FALSE(got) << "case " << i;
            EXPECT_EQ(got.error().text(), cases[i].expected) << "case " << i;
        }
    }
}

TEST(Do, CollectionMembersOfTheWrongShapeAreNamedInTheError) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"member":{},"totalItems":1})", "nesprávný typ hodnoty „member\": objekt místo pole"},
        {R"({"member":[{"id":"7"}],"totalItems":1})", "nesprávný typ hodnoty „member[0].id\": řetězec místo celého čísla"},
        {R"({"member":[{"id":1.5}]})", "nesprávný typ hodnoty „member[0].id\": desetinné číslo místo celého čísla"},
        {R"({"member":[],"totalItems":"45"})", "nesprávný typ hodnoty „totalItems\": řetězec místo celého čísla"},
        {R"({"member":[{"id":1,"accountingCore":{"tunnel":"yes"}}]})",
         "nesprávný typ hodnoty „member[0].accountingCore.tunnel\": řetězec místo logické hodnoty"},
        {R"({"member":[{"id":18446744073709551615}]})", "hodnoty „member[0].id\" je mimo rozsah celého čísla"},
    };
    json responses = json::array();
    for (size_t i = 0; i < cases.size(); ++i) {
        responses.push_back({{"path", "/api/v1/companies"}, {"query", {{"page", std::to_string(i + 1)}}},
                             {"body", cases[i].body}, {"contentType", "application/ld+json"}});
    }
    Env env(rest({{"responses", responses}}));
    for (size_t i = 0; i < cases.size(); ++i) {
        auto got = env.client->listCompaniesPage(env.ctx, static_cast<int64_t>(i + 1));
        ASSERT_FALSE(got) << "case " << i;
        EXPECT_EQ(got.error().text(), "neplatná odpověď API (HTTP 200): " + cases[i].expected) << "case " << i;
    }
}

TEST(NewRequest, ATokenFailureSendsNothingAndIsReturnedUnchanged) {
    ServiceStandin standin(json{{"rest", rest()}});
    ASSERT_GT(standin.start(0), 0);
    auto client = Client::create(standin.url() + "/api/v1",
                              [](const Context&) -> Result<std::string> { return core::fail("uživatel není přihlášen"); });
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    EXPECT_EQ(client->listTunnels(ctx).error().text(), "uživatel není přihlášen");
    EXPECT_EQ(client->patchTunnel(ctx, 1, TunnelPatch{}).error().text(), "uživatel není přihlášen");
    EXPECT_EQ(client->frpcConfig(ctx, 1).error().text(), "uživatel není přihlášen");
    EXPECT_EQ(client->getTunnelCredentials(ctx, 1).error().text(), "uživatel není přihlášen");
    EXPECT_TRUE(standin.requests().empty());
}

TEST(NewRequest, BuildsTheURLByPlainConcatenationAfterTrimmingSlashes) {
    auto client = Client::create("http://127.0.0.1:9/api/v1///",
                              [](const Context&) -> Result<std::string> { return std::string("t"); });
    EXPECT_EQ(client->base(), "http://127.0.0.1:9/api/v1");
    auto req = client->newRequest(Context::background(), "GET", "/companies?page=1");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->url, "http://127.0.0.1:9/api/v1/companies?page=1");
    ASSERT_NE(req->header("authorization"), nullptr);
    EXPECT_EQ(*req->header("Authorization"), "Bearer t");
}

TEST(NewRequest, AnUnparsableURLIsAnError) {
    auto client = Client::create("not a url", [](const Context&) -> Result<std::string> { return std::string("t"); });
    auto req = client->newRequest(Context::background(), "GET", "/companies");
    ASSERT_FALSE(req);
    EXPECT_NE(req.error().text().find("not a url"), std::string::npos) << req.error().text();
}

TEST(Send, ARefusedConnectionIsATransportError) {
    // A port that was just free: bind, learn the port, stop listening.
    int port;
    {
        ServiceStandin probe;
        port = probe.start(0);
        ASSERT_GT(port, 0);
    }
    auto client = Client::create("http://127.0.0.1:" + std::to_string(port) + "/api/v1",
                              [](const Context&) -> Result<std::string> { return std::string("t"); });
    auto got = client->listTunnels(Context::withTimeout(Context::background(), std::chrono::seconds(10)));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(core::ErrorKind::Unavailable)) << got.error().text();
    EXPECT_EQ(got.error().text(), "spojení odmítnuto: 127.0.0.1:" + std::to_string(port));
}

// A route that answers only when the test lets it, so a request can be ended while it waits.
// The handler holds copies of the signal and counter: it may outlive this object.
struct SlowRoute {
    explicit SlowRoute(ServiceStandin& s) {
        s.server().Get("/slow/companies", [release = release, entered = entered](const httplib::Request&,
                                                                                  httplib::Response& res) {
            entered->add();
            release.wait(Context::withTimeout(Context::background(), std::chrono::seconds(20)));
            res.set_content(R"({"member":[],"totalItems":0})", "application/ld+json");
        });
    }
    ~SlowRoute() { release.fire(); }
    void waitEntered(int n) const { ASSERT_TRUE(entered->waitFor(n)); }
    core::Signal release;
    std::shared_ptr<testutil::WaitableCount> entered = std::make_shared<testutil::WaitableCount>();
};

TEST(Send, TheCallersDeadlineAndCancellationEndARequest) {
    ServiceStandin standin;
    SlowRoute slow(standin);
    ASSERT_GT(standin.start(0), 0);
    auto client = Client::create(standin.url() + "/slow", [](const Context&) -> Result<std::string> { return std::string("t"); });

    auto deadline = Context::withTimeout(Context::background(), std::chrono::milliseconds(100));
    auto got = client->listCompaniesPage(deadline, 1);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(core::ErrorKind::DeadlineExceeded)) << got.error().text();
    EXPECT_EQ(got.error().text(), "vypršel časový limit");

    auto cancel = Context::withCancel(Context::background());
    std::thread canceller([&] {
        slow.waitEntered(2);  // the request is in the server's hands
        cancel.cancel();
    });
    got = client->listCompaniesPage(cancel, 1);
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(core::ErrorKind::Cancelled)) << got.error().text();
}

TEST(Send, TheClientsOwnTimeLimitEndsARequest) {
    ServiceStandin standin;
    SlowRoute slow(standin);
    ASSERT_GT(standin.start(0), 0);
    auto client = Client::create(standin.url() + "/slow", [](const Context&) -> Result<std::string> { return std::string("t"); },
                              Client::Limits{std::chrono::milliseconds(200), size_t{1} << 20});
    auto got = client->listCompaniesPage(Context::background(), 1);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(core::ErrorKind::DeadlineExceeded)) << got.error().text();
    EXPECT_EQ(got.error().text(), "server neodpověděl do 200 ms: 127.0.0.1:" + std::to_string(standin.port()));
}

TEST(Send, AnAnswerOverTheSizeCapIsAnErrorNotAnAllocation) {
    Env env(rest({{"responses", {{{"path", "/api/v1/pohoda-tunnels/1/frpc-config"}, {"body", std::string(5000, '#')}}}}}),
            Client::Limits{std::chrono::seconds(10), 1024});
    auto got = env.client->frpcConfig(env.ctx, 1);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("odpověď je větší než 1024 B"), std::string::npos) << got.error().text();
}

TEST(Send, RedirectsAreFollowed) {
    Env env(rest({{"tunnels", {{{"id", 5}, {"username", "u"}, {"pass", "p"}, {"ico", "1"}}}},
                  {"responses",
                   {{{"path", "/api/v1/pohoda-tunnels/5/credentials"},
                     {"status", 302},
                     {"headers", {{"Location", "/api/v1/pohoda-tunnels/5/credentials?moved=1"}}},
                     {"times", 1}}}}}));
    auto got = env.client->getTunnelCredentials(env.ctx, 5);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->login, "u");
    auto reqs = requestsTo(env.standin, "/api/v1/pohoda-tunnels/5/credentials");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].query.at("moved"), "1");
}

// The mServer password of a tunnel PATCH, which must reach nobody but the service.
constexpr const char* kMserverPassword = "heslo-mserveru";

TunnelPatch passwordPatch() {
    TunnelPatch p;
    p.pass = kMserverPassword;
    return p;
}

template <class T>
std::string errorText(const Result<T>& r) {
    return r ? "(no error)" : r.error().text();
}

TEST(Send, ARedirectToAnotherOriginSendsNeitherTheBodyNorTheBearer) {
    ServiceStandin other(json{{"rest", rest({{"tunnels", {{{"id", 5}}}}, {"companies", companies(1)}})}});
    ASSERT_GT(other.start(0), 0);
    auto away = [&](int status, const char* method, const std::string& path) {
        return json{{"method", method}, {"path", path}, {"status", status}, {"headers", {{"Location", other.url() + path}}}};
    };
    Env env(rest({{"responses",
                   {away(307, "PATCH", "/api/v1/pohoda-tunnels/5"), away(308, "GET", "/api/v1/pohoda-tunnels/5/credentials"),
                    away(302, "GET", "/api/v1/companies")}}}));
    const std::string refused = "přesměrování na jiný server „" + other.url() +
                                "\" odmítnuto: přihlašovací údaje se posílají jen službě";
    EXPECT_EQ(errorText(env.client->patchTunnel(env.ctx, 5, passwordPatch())), refused);
    EXPECT_EQ(errorText(env.client->getTunnelCredentials(env.ctx, 5)), refused);
    EXPECT_EQ(errorText(env.client->listCompanies(env.ctx)), refused);
    other.stop();
    EXPECT_TRUE(other.requests().empty()) << other.requests().front().method << " " << other.requests().front().path;
}

TEST(Send, ARedirectWithinTheOriginKeepsTheBody) {
    Env env(rest({{"tunnels", {{{"id", 5}, {"username", "u"}, {"ico", "1"}}}},
                  {"responses",
                   {{{"method", "PATCH"},
                     {"path", "/api/v1/pohoda-tunnels/5"},
                     {"status", 307},
                     {"headers", {{"Location", "/api/v1/pohoda-tunnels/5"}}},
                     {"times", 1}}}}}));
    auto got = env.client->patchTunnel(env.ctx, 5, passwordPatch());
    ASSERT_TRUE(got) << got.error().text();
    auto reqs = requestsTo(env.standin, "/api/v1/pohoda-tunnels/5");
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "PATCH");
        EXPECT_NE(r.body.find(kMserverPassword), std::string::npos) << r.body;
        EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
    }
}

TEST(Send, ARequestWithoutCredentialsMayFollowARedirectToAnotherOrigin) {
    const json app = {{"name", "Saldex Agent"}, {"minSupportedVersion", "1.0.0"}};
    ServiceStandin other(json{{"rest", {{"clientApplications", {{"agent-windows", app}}}}}});
    ASSERT_GT(other.start(0), 0);
    const std::string path = "/api/v1/client-applications/agent-windows";
    Env env(rest({{"responses", {{{"path", path}, {"status", 302}, {"headers", {{"Location", other.url() + path + "?version=1.0.0"}}}}}}}));
    auto got = env.client->getClientApplication(env.ctx, "agent-windows", "1.0.0");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->name, "Saldex Agent");
    other.stop();
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(header(other.requests()[0], "Authorization"), "");
}

TEST(Send, PlainHttpToAnotherMachineSendsNothing) {
    auto client = Client::create("http://saldex.invalid/api/v1", [](const Context&) -> Result<std::string> { return std::string("t"); });
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    const std::string want =
        "nešifrované spojení se službou „saldex.invalid\" odmítnuto: heslo a tokeny by šly po síti čitelně. "
        "Nastavte SALDEX_URL na adresu https:// (http:// je dovoleno jen pro tento počítač).";
    EXPECT_EQ(errorText(client->listTunnels(ctx)), want);
    EXPECT_EQ(errorText(client->patchTunnel(ctx, 1, passwordPatch())), want);
    EXPECT_EQ(errorText(client->getTunnelCredentials(ctx, 1)), want);
    EXPECT_EQ(errorText(client->frpcConfig(ctx, 1)), want);
    EXPECT_EQ(errorText(client->getClientApplication(ctx, "agent-windows", "1.0.0")), want);
}

TEST(Client, ServesManyThreadsAtOnce) {
    Env env(rest({{"companies", companies(45)}, {"pageSize", 10}}));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto all = env.client->listCompanies(env.ctx);
            if (all && all->size() == 45) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace saldex::api
