// The resources: paths, headers, bodies and records, against the service stand-in.
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/testing_env.h"

namespace saldex::api {
namespace {

using nlohmann::json;
using standin::LoggedRequest;
using standin::ServiceStandin;
using namespace test;

// Feeds the tunnel tests. Tunnel 7 has every member these tests read, tunnel 8 has nulls and
// leaves the port, online and status out, and 9 appears only in the forbidden list, so requests
// for it get a 403. Tests rely on these exact values, such as port 4444 and ico 12345678.
json tunnelFixture() {
    return {{"tokens", {"tok"}},
            {"tunnels",
             {{{"id", 7},
               {"username", "mserver"},
               {"pass", "tajne"},
               {"ico", "12345678"},
               {"mserverLocalPort", 4444},
               {"company", "/api/v1/companies/12"},
               {"online", true},
               {"tunnelStatus", "connected"}},
              {{"id", 8}, {"username", nullptr}, {"ico", nullptr}, {"company", "/api/v1/companies/13"}}}},
            {"forbiddenTunnels", {9}}};
}

// The fixture holds one company, so page 1 has one item and page 2 none, while the total stays 1
// on both: it counts the matches, not the items of the page.
TEST(ListCompaniesPage, PageNumbersBelowOneAskForPageOne) {
    Env env({{"tokens", {"tok"}}, {"companies", {{{"id", 1}, {"name", "A"}}}}});
    // Pairs the page asked for with the page expected in the query: 0 and -3 are raised to 1,
    // while 1 and 2 go out as they are.
    for (auto [asked, sent] : std::vector<std::pair<int64_t, std::string>>{{0, "1"}, {-3, "1"}, {1, "1"}, {2, "2"}}) {
        auto page = env.client->listCompaniesPage(env.ctx, asked);
        ASSERT_TRUE(page) << page.error().text();
        auto r = env.last("/api/v1/companies");
        // Compares the whole query map, so an added or lost parameter fails as surely as a wrong
        // page number.
        EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"page", sent}, {"priorityConnectionType", "pohoda_tunnel"}}))
            << asked;
        EXPECT_EQ(header(r, "Accept"), "application/ld+json");
        EXPECT_EQ(page->total, 1);
        EXPECT_EQ(page->items.size(), sent == "1" ? 1u : 0u);
    }
}

// The four companies cover an explicit null, an empty string, a core with a tunnel and a core
// without one. Null must give an optional without a value, while "" must give a value that happens
// to be empty.
TEST(Company, OptionalMembersKeepNullApartFromEmpty) {
    Env env({{"tokens", {"tok"}},
             {"companies",
              {{{"id", 1}, {"name", "Bez jádra"}, {"number", nullptr}, {"accountingCore", nullptr}},
               {{"id", 2}, {"name", "Prázdné IČO"}, {"number", ""}, {"street", "Dlouhá 1"}},
               {{"id", 3},
                {"name", "S tunelem"},
                {"number", "123"},
                {"accountingCore", {{"id", 5}, {"uri", "/x"}, {"tunnel", true}, {"type", "pohoda"}}}},
               {{"id", 4}, {"name", "Jádro bez tunelu"}, {"accountingCore", {{"tunnel", false}, {"type", "money"}}}}}}});
    auto page = env.client->listCompaniesPage(env.ctx, 1);
    ASSERT_TRUE(page) << page.error().text();
    // Keyed by id because the answer's order differs from the fixture's: company 3 comes first.
    std::map<int64_t, Company> byId;
    for (const auto& c : page->items) byId[c.id] = c;
    EXPECT_FALSE(byId[1].number.has_value());
    EXPECT_FALSE(byId[1].accountingCore.has_value());
    EXPECT_FALSE(byId[1].hasPohodaTunnel());
    EXPECT_EQ(byId[2].number, std::optional<std::string>(""));
    EXPECT_EQ(byId[2].street, std::optional<std::string>("Dlouhá 1"));
    // The fixture gives company 2 no city at all, so a missing member must read the same as a null
    // one.
    EXPECT_FALSE(byId[2].city.has_value());
    EXPECT_TRUE(byId[3].hasPohodaTunnel());
    EXPECT_EQ(byId[3].accountingCore->type, "pohoda");
    EXPECT_EQ(byId[3].accountingCore->uri, "/x");
    // Having an accounting core is not enough: company 4 has one, but its tunnel flag is false and
    // its type is "money".
    EXPECT_FALSE(byId[4].hasPohodaTunnel());
    // The stand-in puts tunnel companies first for the company list.
    EXPECT_EQ(page->items.front().id, 3);
}

// The whole text after the last slash must be one decimal number that fits int64_t; otherwise the
// id is 0. So "/companies/3/" gives 0, since nothing follows its last slash, and "12" gives 0 for
// want of a slash. One leading plus is accepted, but "+-7" is not. 9223372036854775807 is the
// largest value that fits, and one more gives 0 rather than a wrapped number.
TEST(PohodaTunnel, CompanyIDIsTheDecimalAfterTheLastSlash) {
    struct Case {
        std::string iri;
        int64_t id;
    };
    for (const auto& c : std::vector<Case>{{"/api/v1/companies/12", 12},
                                           {"/api/v1/companies/abc", 0},
                                           {"", 0},
                                           {"12", 0},
                                           {"/api/v1/companies/", 0},
                                           {"/x/-5", -5},
                                           {"/x/+7", 7},
                                           {"/x/+-7", 0},
                                           {"/x/1 2", 0},
                                           {"/x/0x1F", 0},
                                           {"/x/9223372036854775807", 9223372036854775807},
                                           {"/x/9223372036854775808", 0},
                                           {"/companies/3/", 0}}) {
        PohodaTunnel t;
        t.company = c.iri;
        EXPECT_EQ(t.companyId(), c.id) << c.iri;
    }
}

// Reads both fixture tunnels through the list call. Tunnel 8 shows that null and missing members
// both end up without a value, and that a missing online flag reads as false.
TEST(ListTunnels, NullMembersStayWithoutValue) {
    Env env(tunnelFixture());
    auto tunnels = env.client->listTunnels(env.ctx);
    ASSERT_TRUE(tunnels) << tunnels.error().text();
    // Must stop the test on failure, because the lines below index both elements.
    ASSERT_EQ(tunnels->size(), 2u);
    const auto& a = (*tunnels)[0];
    EXPECT_EQ(a.username, std::optional<std::string>("mserver"));
    EXPECT_EQ(a.mserverLocalPort, std::optional<int64_t>(4444));
    EXPECT_EQ(a.companyId(), 12);
    EXPECT_TRUE(a.online);
    EXPECT_EQ(a.tunnelStatus, std::optional<std::string>("connected"));
    const auto& b = (*tunnels)[1];
    EXPECT_FALSE(b.username.has_value());
    EXPECT_FALSE(b.ico.has_value());
    EXPECT_FALSE(b.mserverLocalPort.has_value());
    EXPECT_FALSE(b.online);
    EXPECT_EQ(header(env.last("/api/v1/pohoda-tunnels"), "Accept"), "application/ld+json");
}

// An optional without a value is left out of the body, whereas an empty string is sent, so a
// caller can clear a member with "" and leave another alone with nullopt.
TEST(TunnelPatch, SendsOnlyMembersWithAValueInTheDocumentedOrder) {
    struct Case {
        TunnelPatch patch;
        std::string body;
    };
    // The initialisers follow the member order username, pass, ico, mserverLocalPort. The bodies
    // are compared as text, so the order counts: keys sorted by name would put ico first and fail
    // the third case. The last case shows that an empty patch is still sent, as "{}".
    const std::vector<Case> cases = {
        {{std::nullopt, std::nullopt, std::nullopt, 4444}, R"({"mserverLocalPort":4444})"},
        {{std::nullopt, std::string(""), std::nullopt, std::nullopt}, R"({"pass":""})"},
        {{"u", "p", "1", 1}, R"({"username":"u","pass":"p","ico":"1","mserverLocalPort":1})"},
        {{std::string(""), std::nullopt, std::string(""), std::nullopt}, R"({"username":"","ico":""})"},
        {{}, "{}"},
    };
    Env env(tunnelFixture());
    for (const auto& c : cases) {
        // Checks the serialiser by itself first; the logged request below then shows that the
        // client sends the same bytes.
        EXPECT_EQ(toJson(c.patch).dump(), c.body);
        auto updated = env.client->patchTunnel(env.ctx, 7, c.patch);
        ASSERT_TRUE(updated) << updated.error().text();
        EXPECT_EQ(updated->id, 7);
        // Takes the latest request to this exact path, which is the PATCH just sent, since each
        // round adds one.
        auto r = env.last("/api/v1/pohoda-tunnels/7");
        EXPECT_EQ(r.method, "PATCH");
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(header(r, "Content-Type"), "application/merge-patch+json");
        EXPECT_EQ(header(r, "Accept"), "application/json");
        EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
    }
}

// Patches three members and leaves ico out. The answer must show the new values and the old ico,
// 12345678, because a merge patch leaves members it does not name as they were.
TEST(PatchTunnel, TheServiceAppliesThePatchAndCredentialsFollow) {
    Env env(tunnelFixture());
    TunnelPatch p;
    p.username = "novy";
    p.pass = "heslo";
    p.mserverLocalPort = 5555;
    auto updated = env.client->patchTunnel(env.ctx, 7, p);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->username, std::optional<std::string>("novy"));
    EXPECT_EQ(updated->mserverLocalPort, std::optional<int64_t>(5555));
    EXPECT_EQ(updated->ico, std::optional<std::string>("12345678"));

    // A second request shows that the patch was stored and not merely echoed, and it is where the
    // new password is checked.
    auto creds = env.client->getTunnelCredentials(env.ctx, 7);
    ASSERT_TRUE(creds) << creds.error().text();
    EXPECT_EQ(creds->login, "novy");
    EXPECT_EQ(creds->password, "heslo");
    EXPECT_EQ(creds->ico, "12345678");
    EXPECT_EQ(header(env.last("/api/v1/pohoda-tunnels/7/credentials"), "Accept"), "application/json");
}

// Each refusal must come back as an error whose text joins the HTTP status and the service's
// message. Port 70000 lies above 65535 and gives 422, tunnel 9 is on the forbidden list and gives
// 403, and id 404 is in neither list, so it is not found.
TEST(PatchTunnel, RefusalsComeBackAsApiErrors) {
    Env env(tunnelFixture());
    TunnelPatch badPort;
    badPort.mserverLocalPort = 70000;
    struct Case {
        int64_t id;
        TunnelPatch patch;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {7, badPort, "API chyba (HTTP 422): mserverLocalPort: Port musí být celé číslo od 1 do 65535."},
             {9, {}, "API chyba (HTTP 403): Přístup k tomuto tunelu je odepřen."},
             {404, {}, "API chyba (HTTP 404): Tunel nebyl nalezen."},
         }) {
        auto got = env.client->patchTunnel(env.ctx, c.id, c.patch);
        ASSERT_FALSE(got) << c.id;
        EXPECT_EQ(got.error().text(), c.expected);
    }
}

// The configuration is returned as text, not parsed as JSON. The fixture holds no such document,
// only the stored port, so finding "localPort = 4444" ties the answer to tunnel 7.
TEST(FrpcConfig, ReturnsTheBodyUnchanged) {
    Env env(tunnelFixture());
    auto doc = env.client->frpcConfig(env.ctx, 7);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_NE(doc->find("localPort = 4444"), std::string::npos) << *doc;
    EXPECT_EQ(header(env.last("/api/v1/pohoda-tunnels/7/frpc-config"), "Accept"), "application/toml, text/plain, */*");
}

TEST(FrpcConfig, EmptyBodyAndErrors) {
    json fx = tunnelFixture();
    // Canned answers for tunnels 7 and 8 replace the usual document. Tunnel 9 gets none and so
    // still meets the forbidden list.
    fx["responses"] = {{{"path", "/api/v1/pohoda-tunnels/7/frpc-config"}, {"status", 200}, {"body", ""}},
                       {{"path", "/api/v1/pohoda-tunnels/8/frpc-config"}, {"status", 200}, {"body", "  a = 1\n\n"}}};
    Env env(fx);
    auto empty = env.client->frpcConfig(env.ctx, 7);
    ASSERT_TRUE(empty) << empty.error().text();
    // An empty body with status 200 is a success holding an empty string, not an error.
    EXPECT_EQ(*empty, "");
    // Leading spaces and both trailing newlines must survive. The "?" fallback makes an error show
    // up as a mismatch.
    EXPECT_EQ(env.client->frpcConfig(env.ctx, 8).value_or("?"), "  a = 1\n\n");
    auto refused = env.client->frpcConfig(env.ctx, 9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "API chyba (HTTP 403): Přístup k tomuto tunelu je odepřen.");
}

// Builds its own client instead of using Env, whose token source always succeeds. Here the source
// always fails, so a call that depended on a token would fail too.
TEST(GetClientApplication, WorksWithoutSignInAndSendsNoToken) {
    json app = {{"name", "Saldex Agent"},
                {"minSupportedVersion", "1.0.0"},
                {"recommendedVersion", "1.2.0"},
                {"updateUrl", "https://example.invalid/agent"}};
    ServiceStandin standin(json{{"rest", {{"clientApplications", {{"agent-windows", app}}}}}});
    ASSERT_GT(standin.start(0), 0);
    auto client = Client::create(standin.url() + "/api/v1", [](const Context&) -> Result<std::string> {
        return core::fail("uživatel není přihlášen");
    });
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    struct Case {
        std::string version;
        std::string status;
    };
    // Measured against minimum 1.0.0 and recommended 1.2.0: 0.9.5 is below the minimum, 1.1.0 lies
    // between the two, and 1.2 counts as 1.2.0. A leading "v" and an "-rc1" suffix do not prevent
    // the comparison, but text that is no version gives "unknown".
    for (const auto& c : std::vector<Case>{{"0.9.5", "update_required"},
                                           {"1.1.0", "update_available"},
                                           {"1.2", "up_to_date"},
                                           {"v1.3.0-rc1", "up_to_date"},
                                           {"vývoj 1", "unknown"}}) {
        auto app = client->getClientApplication(ctx, "agent-windows", c.version);
        ASSERT_TRUE(app) << app.error().text();
        EXPECT_EQ(app->updateStatus, c.status) << c.version;
        EXPECT_EQ(app->slug, "agent-windows");
        EXPECT_EQ(app->updateUrl, "https://example.invalid/agent");
        const auto r = standin.requests().back();
        EXPECT_EQ(r.path, "/api/v1/client-applications/agent-windows");
        // "vývoj 1" has a space and a non-ASCII letter, so equality here also shows that the query
        // value is escaped and read back intact.
        EXPECT_EQ(r.query.at("version"), c.version);
        EXPECT_EQ(r.headers.count("Authorization"), 0u);
        EXPECT_EQ(header(r, "Accept"), "application/json");
    }
    // This slug is not in the fixture, so the service answers 404, and the error takes the same
    // form as for tunnels.
    auto missing = client->getClientApplication(ctx, "agent-mac", "1.0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "API chyba (HTTP 404): Aplikace nebyla nalezena.");
}

// A 200 answer that is not JSON must become an error naming the status and the place where parsing
// stopped. The body fails at its very first character, "<", which is reported as position 1
// because positions count from one.
TEST(GetClientApplication, AnHTMLAnswerIsAnInvalidAnswerOfItsOwnWording) {
    json canned = {{"path", "/api/v1/client-applications/agent-windows"},
                   {"body", "<html>Údržba</html>"},
                   {"contentType", "text/html"}};
    // Spelled as json::array so that the single canned answer is certainly a list of one; braces
    // round one json value may be taken as a copy of it.
    Env env(json{{"responses", json::array({canned})}});
    auto app = env.client->getClientApplication(env.ctx, "agent-windows", "1.0");
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().text(), "neplatná odpověď (HTTP 200): neplatný JSON na pozici 1");
}

}  // namespace
}  // namespace saldex::api
