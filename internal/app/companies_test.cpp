// The company list and the tunnel settings, against the service stand-in over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "app/service.h"
#include "app/testing_internals.h"
#include "secrets/memory_store.h"
#include "standin/frp_server.h"
#include "standin/service_standin.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::app {
namespace {

using nlohmann::json;
using standin::ServiceStandin;

json company(int64_t id, const std::string& name, json core = nullptr) {
    return {{"id", id}, {"name", name}, {"number", "1" + std::to_string(id)}, {"accountingCore", std::move(core)}};
}

json tunnel(int64_t id, const std::string& companyIri) {
    return {{"id", id},
            {"username", "user" + std::to_string(id)},
            {"pass", "secret"},
            {"ico", "1" + std::to_string(id)},
            {"mserverLocalPort", 4000 + id},
            {"company", companyIri},
            {"online", id % 2 == 0},
            {"tunnelStatus", "connected"}};
}

json core(bool tunnel, const std::string& type) { return {{"id", 1}, {"uri", "/c"}, {"tunnel", tunnel}, {"type", type}}; }

// The merge cases: every company names what it shows.
json mergeFixture() {
    return {{"tokens", {"tok"}},
            {"companies",
             {company(1, "Alfa", core(true, "pohoda")),   // flag and record
              company(2, "Beta"),                         // record only, no accounting core
              company(3, "Gama", core(true, "pohoda")),   // flag only
              company(4, "Delta", core(false, "pohoda")), // two records: the later one is shown
              company(0, "Nula"),                         // gets the record whose IRI has no number
              company(5, "Epsilon", core(false, "money"))}},
            {"tunnels",
             {tunnel(101, "/api/v1/companies/1"), tunnel(102, "/api/v1/companies/2"), tunnel(104, "/api/v1/companies/4"),
              tunnel(105, "/api/v1/companies/4"), tunnel(106, "/api/v1/companies/x"),
              tunnel(199, "/api/v1/companies/99")}}};
}

struct RestEnv {
    explicit RestEnv(json rest) : standin(json{{"rest", std::move(rest)}}) {
        EXPECT_GT(standin.start(0), 0);
        auto client = api::Client::create(standin.url() + "/api/v1",
                                       [](const Context&) -> Result<std::string> { return std::string("tok"); });
        service = Service::create(std::make_shared<config::Config>(),
                               Service::Deps{std::make_shared<secrets::MemoryStore>(), tmp / "state.json", client});
    }
    // Every fetch of the tunnel list starts with its page 1.
    size_t tunnelFetches() const {
        size_t n = 0;
        for (const auto& r : standin.requests()) {
            n += r.path == "/api/v1/pohoda-tunnels" && r.query.contains("page") && r.query.at("page") == "1";
        }
        return n;
    }
    testutil::TempDir tmp;
    ServiceStandin standin;
    std::shared_ptr<Service> service;
};

// The Service's own client: its bearer comes from the session, and nothing is sent without one.
TEST(ServiceClient, UsesTheSessionsAccessToken) {
    testutil::TempDir tmp;
    json fx = mergeFixture();
    fx.erase("tokens");  // only what the OAuth side issues
    ServiceStandin standin(json{{"rest", fx}, {"oauth", {{"users", {{{"username", "demo"}, {"password", "heslo"}}}}}}});
    ASSERT_GT(standin.start(0), 0);
    auto cfg = std::make_shared<config::Config>();
    cfg->saldexUrl = standin.url();
    auto service = Service::create(cfg, Service::Deps{std::make_shared<secrets::MemoryStore>(), tmp / "state.json"});

    auto anonymous = service->listCompaniesPage(1);
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error().text(), "uživatel není přihlášen");
    for (const auto& r : standin.requests()) EXPECT_NE(r.path.rfind("/api/v1/", 0), 0u) << r.path;

    ASSERT_TRUE(service->loginWithPassword("demo", "heslo"));
    auto page = service->listCompaniesPage(1);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->companies.size(), 6u);
    const auto last = standin.requests().back();
    EXPECT_EQ(last.path, "/api/v1/pohoda-tunnels");
    auto auth = last.headers.find("Authorization");
    ASSERT_NE(auth, last.headers.end());
    EXPECT_EQ(auth->second.rfind("Bearer ", 0), 0u) << auth->second;  // accepted: the fixture lists no tokens
}

TEST(FormatAddress, JoinsStreetThenZipAndCity) {
    struct Case {
        std::optional<std::string> street, zip, city;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {"Dlouhá 1", "110 00", "Praha", "Dlouhá 1, 110 00 Praha"},
             {"Dlouhá 1", std::nullopt, "Praha", "Dlouhá 1, Praha"},
             {"Dlouhá 1", "110 00", "", "Dlouhá 1, 110 00"},
             {std::nullopt, "110 00", std::nullopt, "110 00"},
             {"", "", "Brno", "Brno"},
             {"Dlouhá 1", "", std::nullopt, "Dlouhá 1"},
             {std::nullopt, std::nullopt, std::nullopt, ""},
             {" ", "", " ", " ,  "},  // nothing is trimmed
         }) {
        api::Company co;
        co.street = c.street;
        co.zip = c.zip;
        co.city = c.city;
        EXPECT_EQ(formatAddress(co), c.expected);
    }
}

TEST(TunnelVM, NullFieldsBecomeEmptyAndTheManagerDecidesLocalStatus) {
    api::PohodaTunnel t;
    t.id = 9;
    t.online = true;
    EXPECT_EQ(json(tunnelVm(t, false)), json::parse(R"({"id":9,"username":"","ico":"","mserverLocalPort":0,
        "online":true,"serverStatus":"","localStatus":"stopped","registered":false})"));
    t.username = "u";
    t.ico = "123";
    t.mserverLocalPort = 4444;
    t.tunnelStatus = "offline";
    EXPECT_EQ(json(tunnelVm(t, true)), json::parse(R"({"id":9,"username":"u","ico":"123","mserverLocalPort":4444,
        "online":true,"serverStatus":"offline","localStatus":"running","registered":false})"));
}

TEST(TunnelSettings, JSONHasEveryKey) {
    TunnelSettings s{7, "u", "p", "123", 4444};
    json j = s;
    EXPECT_EQ(j, json::parse(R"({"tunnelId":7,"username":"u","pass":"p","ico":"123","mserverLocalPort":4444})"));
}

TEST(ListCompaniesPage, MergesTunnelsIntoTheServicesPage) {
    RestEnv env(mergeFixture());
    auto page = env.service->listCompaniesPage(1);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->page, 1);
    EXPECT_EQ(page->total, 6);
    std::vector<int64_t> order;
    for (const auto& c : page->companies) order.push_back(c.id);
    EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 3, 4, 0, 5}));  // as the service sent them

    struct Want {
        bool hasTunnel;
        std::string accountingType;
        int64_t tunnelId;  // 0: null
    };
    const std::map<int64_t, Want> want = {{1, {true, "pohoda", 101}}, {2, {true, "", 102}}, {3, {true, "pohoda", 0}},
                                          {4, {true, "pohoda", 105}}, {0, {true, "", 106}},  {5, {false, "money", 0}}};
    for (const auto& c : page->companies) {
        const auto& w = want.at(c.id);
        EXPECT_EQ(c.hasTunnel, w.hasTunnel) << c.id;
        EXPECT_EQ(c.accountingType, w.accountingType) << c.id;
        EXPECT_EQ(c.tunnel ? c.tunnel->id : 0, w.tunnelId) << c.id;
    }
    EXPECT_EQ(json(page->companies[0]), json::parse(R"({"id":1,"name":"Alfa","ico":"11","address":"",
        "hasTunnel":true,"accountingType":"pohoda","tunnel":{"id":101,"username":"user101","ico":"1101",
        "mserverLocalPort":4101,"online":false,"serverStatus":"connected","localStatus":"stopped","registered":false}})"));
    EXPECT_TRUE(json(page->companies[2]).at("tunnel").is_null());
    EXPECT_FALSE(json(page->companies[0]).dump().contains("secret"));
}

TEST(ListCompaniesPage, ATunnelTheManagerHoldsIsRunningEvenWhileStarting) {
    testutil::ScopedEnv env;
    RestEnv e(mergeFixture());
    env.set("XDG_CONFIG_HOME", (e.tmp / "config").string());
    standin::FrpServerOptions o;
    o.token = "t";
    standin::FrpServer frp(o);
    ASSERT_GT(frp.start(0), 0);
    frp.stall(true);  // the client never gets past its login
    tunnel::StartOptions start;
    start.tunnelId = 101;
    start.frpcToml = "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(frp.port()) +
                     "\nauth.token = \"t\"\ntransport.tls.enable = false\n"
                     "[[proxies]]\nname = \"m\"\ntype = \"tcp\"\nlocalPort = 9\nremotePort = 0\n";
    ASSERT_TRUE(ServiceInternals::tunnels(*e.service).start(start));
    auto page = e.service->listCompaniesPage(1);
    ServiceInternals::tunnels(*e.service).stopAll();
    ASSERT_TRUE(page) << page.error().text();
    std::map<int64_t, std::string> local;
    for (const auto& c : page->companies) {
        if (c.tunnel) local[c.tunnel->id] = c.tunnel->localStatus;
    }
    EXPECT_EQ(local, (std::map<int64_t, std::string>{{101, "running"}, {102, "stopped"}, {105, "stopped"}, {106, "stopped"}}));
}

TEST(ListCompaniesPage, AnEmptyPageIsAnEmptyArrayWithTheTotal) {
    RestEnv env(mergeFixture());
    auto page = env.service->listCompaniesPage(5);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(json(*page), json::parse(R"({"companies":[],"total":6,"page":5})"));
}

TEST(ListCompaniesPage, PagesBelowOneArePageOneAndFetchTunnels) {
    RestEnv env(mergeFixture());
    for (int64_t asked : {0, -3, 1}) {
        size_t before = env.tunnelFetches();
        auto page = env.service->listCompaniesPage(asked);
        ASSERT_TRUE(page) << page.error().text();
        EXPECT_EQ(page->page, 1);
        EXPECT_EQ(page->companies.size(), 6u);
        EXPECT_EQ(env.tunnelFetches(), before + 1) << asked;
    }
}

TEST(ListCompaniesPage, CacheRules) {
    json fx = mergeFixture();
    fx["pageSize"] = 2;
    RestEnv env(fx);
    struct Step {
        std::string what;
        int64_t page;  // 0: save settings instead
        size_t fetches;
    };
    for (const auto& s : std::vector<Step>{{"page 1 always fetches", 1, 1},
                                           {"page 2 uses the cache", 2, 1},
                                           {"page 1 again fetches", 1, 2},
                                           {"save", 0, 2},
                                           {"page 2 after a save fetches", 2, 3},
                                           {"page 2 again uses the cache", 2, 3},
                                           {"page 3 too", 3, 3}}) {
        if (s.page == 0) {
            ASSERT_TRUE(env.service->saveTunnelSettings(TunnelSettings{101, "u", "", "12345678", 0}));
        } else {
            auto page = env.service->listCompaniesPage(s.page);
            ASSERT_TRUE(page) << s.what << ": " << page.error().text();
        }
        EXPECT_EQ(env.tunnelFetches(), s.fetches) << s.what;
    }
}

TEST(ListCompaniesPage, AFailedFetchLeavesAValidCacheValid) {
    json fx = mergeFixture();
    fx["pageSize"] = 2;
    fx["responses"] = {{{"path", "/api/v1/pohoda-tunnels"}, {"query", {{"page", "1"}}}, {"skip", 1}, {"times", 1}, {"status", 500}, {"body", ""}}};
    RestEnv env(fx);
    ASSERT_TRUE(env.service->listCompaniesPage(1));
    auto failed = env.service->listCompaniesPage(1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "API chyba (HTTP 500)");
    auto page2 = env.service->listCompaniesPage(2);
    ASSERT_TRUE(page2) << page2.error().text();
    EXPECT_EQ(page2->companies[1].tunnel->id, 105);
    EXPECT_EQ(env.tunnelFetches(), 2u);
}

TEST(ListCompaniesPage, AFailedFetchLeavesAnInvalidCacheInvalid) {
    json fx = mergeFixture();
    fx["pageSize"] = 2;
    fx["responses"] = {{{"path", "/api/v1/pohoda-tunnels"}, {"query", {{"page", "1"}}}, {"times", 1}, {"status", 502}, {"json", {{"title", "Brána"}}}}};
    RestEnv env(fx);
    auto failed = env.service->listCompaniesPage(2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "API chyba (HTTP 502): Brána");
    ASSERT_TRUE(env.service->listCompaniesPage(2));
    EXPECT_EQ(env.tunnelFetches(), 2u);
}

TEST(ListCompaniesPage, AFailingCompanyPageFailsWithoutTouchingTunnels) {
    json fx = mergeFixture();
    fx["responses"] = {{{"path", "/api/v1/companies"}, {"status", 401}, {"json", {{"detail", "Token vypršel"}}}}};
    RestEnv env(fx);
    auto failed = env.service->listCompaniesPage(1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "API chyba (HTTP 401): Token vypršel");
    EXPECT_EQ(env.tunnelFetches(), 0u);
}

TEST(SaveTunnelSettings, SendsUserAndIcoAlwaysPasswordAndPortOnlyWhenSet) {
    struct Case {
        TunnelSettings in;
        std::string body;
    };
    RestEnv env(mergeFixture());
    for (const auto& c : std::vector<Case>{
             {{101, "u", "", "12345678", 0}, R"({"username":"u","ico":"12345678"})"},
             {{101, "", "p", "", 4444}, R"({"username":"","pass":"p","ico":"","mserverLocalPort":4444})"},
             {{101, "x y", "ř", " 87654321 ", 65535}, R"({"username":"x y","pass":"ř","ico":"87654321","mserverLocalPort":65535})"},
             {{101, "u", "", "", 1}, R"({"username":"u","ico":"","mserverLocalPort":1})"},
         }) {
        ASSERT_TRUE(env.service->saveTunnelSettings(c.in));
        auto r = env.standin.requests().back();
        EXPECT_EQ(r.method, "PATCH");
        EXPECT_EQ(r.path, "/api/v1/pohoda-tunnels/101");
        EXPECT_EQ(r.body, c.body);
    }
}

// What the service would store but no mServer can use never leaves the agent; the refusal
// names the dialog's field, so the page shows it there.
TEST(SaveTunnelSettings, InvalidFieldsAreRefusedBeforeTheServiceIsAsked) {
    RestEnv env(mergeFixture());
    const std::string badIco = "IČO: IČO musí být prázdné, nebo mít přesně 8 číslic.";
    const std::string badPort = "Port mServeru: Port musí být celé číslo od 1 do 65535.";
    struct Case {
        TunnelSettings in;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{{101, "u", "", "abc", 4444}, badIco},
                                           {{101, "u", "", "1234567", 4444}, badIco},
                                           {{101, "u", "", "123456789", 4444}, badIco},
                                           {{101, "u", "", "1234 5678", 4444}, badIco},
                                           {{101, "u", "", "12345678", 65536}, badPort},
                                           {{101, "u", "", "12345678", -1}, badPort}}) {
        SCOPED_TRACE(c.in.ico + " " + std::to_string(c.in.mserverLocalPort));
        auto refused = env.service->saveTunnelSettings(c.in);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.error);
        EXPECT_TRUE(refused.error().is(core::ErrorKind::InvalidInput));
    }
    for (const auto& r : env.standin.requests()) EXPECT_NE(r.method, "PATCH") << r.path;
}

// What the service still refuses comes back at the field it names, in the dialog's words;
// any other refusal stays as the service said it.
TEST(SaveTunnelSettings, TheServicesRefusalNamesTheFieldAndTheCacheStaysValid) {
    auto violation = [](const std::string& member, const std::string& message) {
        return json{{"@type", "ConstraintViolationList"},
                    {"detail", member + ": " + message},
                    {"violations", {{{"propertyPath", member}, {"message", message}}}}};
    };
    struct Case {
        int status;
        json body;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {422, violation("mserverLocalPort", "Tento port už používá jiný tunel."), "Port mServeru: Tento port už používá jiný tunel."},
             {422, violation("ico", "IČO nepatří této firmě."), "IČO: IČO nepatří této firmě."},
             {422, violation("username", "Jméno je příliš dlouhé."), "Uživatelské jméno: Jméno je příliš dlouhé."},
             {422, violation("note", "Neznámá položka."), "API chyba (HTTP 422): note: Neznámá položka."},
             {500, {{"detail", "mserverLocalPort: chyba databáze"}}, "API chyba (HTTP 500): mserverLocalPort: chyba databáze"},
         }) {
        SCOPED_TRACE(c.error);
        json fx = mergeFixture();
        fx["responses"] = {
            {{"method", "PATCH"}, {"path", "/api/v1/pohoda-tunnels/101"}, {"status", c.status}, {"json", c.body}}};
        RestEnv env(fx);
        ASSERT_TRUE(env.service->listCompaniesPage(1));
        auto refused = env.service->saveTunnelSettings(TunnelSettings{101, "u", "", "12345678", 4444});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.error);
        ASSERT_TRUE(env.service->listCompaniesPage(2));
        EXPECT_EQ(env.tunnelFetches(), 1u);
    }
}

TEST(TunnelsForMerge, ConcurrentCallersShareOneFetch) {
    RestEnv env(mergeFixture());
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    std::vector<TunnelCatalogue::TunnelList> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
            auto r = ServiceInternals::catalogue(*env.service).list(ctx, false);
            if (r) got[i] = *r;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(env.tunnelFetches(), 1u);
    for (const auto& list : got) {
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list, got[0]);
        EXPECT_EQ(list->size(), 6u);
    }
}

TEST(TunnelsForMerge, AHeldListNeverChangesUnderItsHolder) {
    RestEnv env(mergeFixture());
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    auto before = ServiceInternals::catalogue(*env.service).list(ctx, true);
    ASSERT_TRUE(before);
    ASSERT_TRUE(env.service->saveTunnelSettings(TunnelSettings{101, "novy", "", "12345678", 0}));
    auto after = ServiceInternals::catalogue(*env.service).list(ctx, false);
    ASSERT_TRUE(after);
    EXPECT_EQ((*before)->front().username, std::optional<std::string>("user101"));
    EXPECT_EQ((*after)->front().username, std::optional<std::string>("novy"));
    EXPECT_EQ(env.tunnelFetches(), 2u);
}

}  // namespace
}  // namespace saldex::app
