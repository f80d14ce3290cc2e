// The self-check against the real stand-ins on 127.0.0.1: a signed-in agent with a tunnel to a
// POHODA mServer through the stand-in frp server, and each fault in turn.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/testing_env.h"
#include "app/testing_internals.h"
#include "log/log.h"
#include "pohoda/pohoda.h"
#include "standin/frp_server.h"
#include "testutil/eventually.h"

namespace saldex::app {
// Named: the unity build puts this file beside the other app tests, whose constants share these names.
namespace diagnostics_test {

// Not among the secrets: the support report test expects this user name to show in the log line of
// the sign-in.
constexpr const char* kUser = "ucetni@example.cz";
// The four secrets differ from one another, so a match in the support report test tells which one
// got out.
constexpr const char* kPassword = "Heslo-Uzivatele-91";
constexpr const char* kClientSecret = "klient-tajemstvi-77";
constexpr const char* kMserverPassword = "mserver-heslo-42";
constexpr const char* kFrpToken = "frp-token-secret-55";

// What the world is made with; the defaults are the healthy setup.
struct WorldSetup {
    json service = json::object();  // the stand-in's fault switches
    // The password in the service's tunnel record. The mServer itself is always set up with
    // kMserverPassword, so any other value here makes the two disagree.
    std::string tunnelPass = kMserverPassword;
    // When false the constructor stops after init, so no mServer is started and activate has no
    // effect.
    bool signIn = true;
    bool activate = true;
};

// The stand-ins and a Service as the agent builds it, signed in, its mServer running and its
// tunnel on, as far as the setup asks.
struct World {
    explicit World(const WorldSetup& s = {}) {
        env.set("TMPDIR", tmp.path().string());
        env.set("AppData", (tmp / "appdata").string());
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                                 "NO_PROXY", "no_proxy"})
            env.set(name, std::nullopt);
        // Must run before the fixture is built: frp.port() goes into the service's answer, and the
        // agent learns from there where to connect.
        EXPECT_GT(frp.start(0), 0);
        // The number 111 ties three records together: this unit, the company and the tunnel. It
        // also shows up in the step ids, as in mserver.111.port.
        json unitAlfa = {{"name", "Alfa"},     {"ico", "111"},    {"year", "2025"},
                         {"port", mserverPort}, {"running", false}, {"user", "admin"}, {"password", kMserverPassword}};
        exe = standin::installPohodaStandin(SALDEX_POHODA_STANDIN, tmp / "POHODA", {{"instances", {unitAlfa}}});
        // The tunnel's id 10 comes back in the step ids such as tunnel.10.dns, in the proxy name
        // pohoda-10 and in each status query below.
        json rest = {{"companies", {{{"id", 1}, {"name", "Pekárna Alfa"}, {"number", "111"}}}},
                     {"tunnels",
                      {{{"id", 10},
                        {"username", "admin"},
                        {"pass", s.tunnelPass},
                        {"ico", "111"},
                        {"mserverLocalPort", mserverPort},
                        {"company", "/api/v1/companies/1"}}}},
                     {"frp", {{"serverPort", frp.port()}, {"token", kFrpToken}, {"tls", true}}}};
        json oauth = {{"clientId", "agent"},
                      {"clientSecret", kClientSecret},
                      {"users", {{{"username", kUser}, {"password", kPassword}}}}};
        json fixture = s.service;
        fixture["rest"] = rest;
        fixture["oauth"] = oauth;
        service = std::make_unique<standin::ServiceStandin>(fixture);
        EXPECT_GT(service->start(0), 0);
        // With its own CA accepted, a certificate case fails on the name alone and not on an
        // unknown issuer. The unnamed stream closes at the end of its statement, so the file is
        // complete before the variable points to it.
        if (!service->caPem().empty()) {
            std::ofstream(tmp / "ca.pem") << service->caPem();
            env.set("SSL_CERT_FILE", (tmp / "ca.pem").string());
        }

        cfg = std::make_shared<config::Config>();
        cfg->saldexUrl = service->url();
        cfg->oauthClientId = "agent";
        cfg->oauthClientSecret = kClientSecret;
        cfg->oauthRedirectPort = freePort();
        cfg->pohodaExe = exe.string();
        tunnel::Manager::Options tunnels;
        tunnels.configRoot = tmp / "config";
        const fs::path folder = tmp / "config" / "SaldexAgent";
        svc = Service::create(cfg, Service::Deps{store, folder / "state.json", nullptr, tunnels});
        shell = std::make_shared<TestShell>();
        // The handler holds a pointer to this World and may be called from the service's threads,
        // hence the lock. A test that reads events takes the same lock.
        shell->onEmit = [this](const std::string& name, const json& payload) {
            std::lock_guard lk(mu);
            events.emplace_back(name, payload);
        };
        // Set before init, so that events sent during start-up reach the list too.
        svc->setShell(shell);
        ServiceInternals::mservers(*svc).setWaits({10s, 50ms});
        svc->init();
        if (!s.signIn) return;
        auto in = svc->loginWithPassword(kUser, kPassword);
        EXPECT_TRUE(in) << in.error().text();
        auto started = svc->startMserver("Alfa");
        EXPECT_TRUE(started) << started.error().text();
        // The start call returning is not taken as proof that the port is open; activation and the
        // tests need a listening mServer.
        EXPECT_TRUE(testutil::eventually([&] { return testutil::listening(mserverPort); }, 10s));
        if (!s.activate) return;
        auto on = svc->activateTunnel(10);
        // Two ways to fail: the call itself gives an error, or it returns a result without
        // success. The message printed is taken from whichever applies.
        EXPECT_TRUE(on && on->success) << (on ? on->message : on.error().text());
        EXPECT_GT(frp.waitProxy("pohoda-10", 10s), 0);
        // frps has the proxy before its answer reaches the client: wait for the client's own view.
        EXPECT_TRUE(testutil::eventually(
            [&] {
                auto st = ServiceInternals::tunnels(*svc).clientStatus(10);
                // The order of the conditions matters: the status may be absent and the proxy list
                // empty, and proxies[0] is read only after both are ruled out.
                return st && st->connected && !st->proxies.empty() && st->proxies[0].registered;
            },
            10s));
        // Waits for any failed attempt from start-up to be cleared, so that tunnelFails later sees
        // one caused by the test's fault and not a leftover.
        EXPECT_TRUE(testutil::eventually([&] { return !ServiceInternals::reports(*svc).failedAttempt(10); }, 10s));
    }
    // The body runs while all members still exist, so events sent during shutdown find a live
    // mutex and list. It also runs for worlds whose mServer never started or was already stopped
    // by the test, so stopMserver has to cope with an idle port.
    ~World() {
        svc->shutdown();
        stopMserver(mserverPort);
    }
    // Waits until the tunnel's client has told of a failed attempt whose reason holds why.
    bool tunnelFails(const std::string& why) {
        return testutil::eventually(
            [&] {
                auto a = ServiceInternals::reports(*svc).failedAttempt(10);
                return a && a->message.find(why) != std::string::npos;
            },
            15s);
    }

    testutil::TempDir tmp;
    testutil::ScopedEnv env;
    int mserverPort = freePort();
    standin::FrpServer frp{standin::tlsServerOptions(kFrpToken)};
    std::unique_ptr<standin::ServiceStandin> service;
    fs::path exe;
    std::shared_ptr<config::Config> cfg;
    // Shared with the service, so a test can read the tokens the agent saved at sign-in.
    std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
    std::shared_ptr<TestShell> shell;
    std::shared_ptr<Service> svc;
    // The lock and the list are destroyed before svc, being declared after it. The destructor's
    // shutdown therefore has to come before the members go.
    std::mutex mu;
    std::vector<std::pair<std::string, json>> events;
};

// Returns a pointer into r.steps, valid only while r lives, or null when the run had no step with
// that id.
const diag::StepResult* step(const diag::Report& r, const std::string& id) {
    for (const auto& s : r.steps)
        if (s.id == id) return &s;
    return nullptr;
}

std::string describe(const diag::Report& r) { return diag::formatText(r); }

// Every check passes in the healthy setup; the page hears the plan, then every step once.
TEST(Diagnostics, TheHealthySetupPassesEveryCheckAndThePageHearsEachStep) {
    World w;
    auto r = w.svc->runDiagnostics();
    EXPECT_TRUE(r.ok) << describe(r);
    for (const auto& s : r.steps) {
        EXPECT_EQ(s.status, diag::Status::ok) << s.id << ": " << s.detail;
        EXPECT_TRUE(s.advice.empty()) << s.id;
    }
    std::vector<std::string> ids;
    for (const auto& s : r.steps) ids.push_back(s.id);
    const std::vector<std::string> want = {
        "service.dns",          "service.tcp",         "service.get",          "service.clock",
        "session.signedIn",     "session.token",       "pohoda.exe",           "pohoda.instances",
        "mserver.111.running",  "mserver.111.port",    "mserver.111.answers",  "tunnel.10.dns",
        "tunnel.10.tcp",        "tunnel.10.tls",       "tunnel.10.login",      "tunnel.10.proxies",
        "network.proxy"};
    EXPECT_EQ(ids, want);
    // The name comes from the company record the tunnel refers to; the tunnel record itself holds
    // no name.
    EXPECT_EQ(step(r, "tunnel.10.dns")->group, "Tunel: Pekárna Alfa");
    EXPECT_NE(step(r, "pohoda.exe")->detail.find("nastaveno v konfiguraci"), std::string::npos);
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this prefix. The count after it varies from run to run and is left out.
    EXPECT_EQ(step(r, "tunnel.10.proxies")->detail.rfind("pohoda-10. Spojení od startu: ", 0), 0u)
        << step(r, "tunnel.10.proxies")->detail;
    EXPECT_EQ(step(r, "tunnel.10.login")->detail.rfind("Přihlášen od ", 0), 0u);

    std::lock_guard lk(w.mu);
    std::vector<json> started, steps;
    for (const auto& [name, payload] : w.events) {
        if (name == kEventDiagnosticsStarted) started.push_back(payload);
        if (name == kEventDiagnosticsStep) steps.push_back(payload);
    }
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["runId"], r.runId);
    ASSERT_EQ(started[0]["steps"].size(), want.size());
    // An exact comparison: the plan carries id, group and title and nothing of the outcome, which
    // is not yet known.
    EXPECT_EQ(started[0]["steps"][0], json({{"id", "service.dns"}, {"group", "Služba Saldex"}, {"title", "Překlad adresy 127.0.0.1"}}));
    ASSERT_EQ(steps.size(), want.size());
    // Counts distinct ids, whatever order they came in. With 17 payloads, one step told twice in
    // place of another would leave 16 here and fail the last check.
    std::set<std::string> told;
    for (const auto& s : steps) {
        EXPECT_EQ(s["runId"], r.runId);
        told.insert(s["step"]["id"].get<std::string>());
        EXPECT_EQ(s["step"]["status"], "ok");
    }
    EXPECT_EQ(told.size(), want.size());
}

// Each fault in turn: the first step that did not pass is the one that names it, with its advice.
TEST(Diagnostics, EachFaultIsNamedByItsStepAndItsAdvice) {
    struct Case {
        const char* name;
        WorldSetup setup;
        // Applied to the finished world, just before the run; empty where the setup alone makes
        // the fault.
        std::function<void(World&)> fault;
        std::string id;
        diag::Status status;
        // Compared as a prefix, so an empty string matches whatever advice the step gives.
        std::string advice;  // the start of the advice
    };
    // Setups that would break the constructor's own expectations switch the later stages off: with
    // a certificate for another name, signing in could not succeed. The two clock rows hold the
    // limits apart: a skew of -600 s must fail, one of 180 s must only warn.
    const Case cases[] = {
        {"service down", {}, [](World& w) { w.service->stop(); }, "service.tcp", diag::Status::failed,
         "Ověřte připojení k internetu a že firewall nebo antivirus povoluje odchozí spojení na port"},
        {"certificate for another name", {.service = {{"tls", {{"names", {"sluzba.example"}}}}}, .signIn = false},
         [](World&) {}, "service.tls", diag::Status::failed, "Certifikát nepatří k adrese 127.0.0.1"},
        {"clock ten minutes off", {.service = {{"clockSkewSeconds", -600}}}, [](World&) {}, "service.clock",
         diag::Status::failed, "Zapněte v systému automatické nastavení času"},
        {"clock three minutes off", {.service = {{"clockSkewSeconds", 180}}}, [](World&) {}, "service.clock",
         diag::Status::warning, "Zapněte v systému automatické nastavení času"},
        {"POHODA missing", {},
         [](World& w) {
             // Changed only now because the constructor needs the real path to start the mServer.
             // The chybi folder is never created, so the path leads nowhere.
             ServiceInternals::mservers(*w.svc).pohoda().setConfiguredExePath((w.tmp / "chybi" / "Pohoda.exe").string());
         }, "pohoda.exe",
         diag::Status::failed, "Nainstalujte POHODU"},
        {"mServer stopped", {},
         [](World& w) {
             stopMserver(w.mserverPort);
             // Without this wait the run could start while the port still answers and report a
             // running mServer.
             EXPECT_TRUE(testutil::eventually([&] { return !testutil::listening(w.mserverPort); }, 10s));
         },
         "mserver.111.running", diag::Status::failed, "Spusťte mServer v POHODĚ"},
        // Nothing is wrong: the agent starts it when the tunnel is switched on.
        {"mServer stopped, its tunnel off", {.activate = false},
         [](World& w) {
             stopMserver(w.mserverPort);
             EXPECT_TRUE(testutil::eventually([&] { return !testutil::listening(w.mserverPort); }, 10s));
         },
         "mserver.111.running", diag::Status::skipped, ""},
        {"wrong mServer password", {.tunnelPass = "spatne-heslo", .activate = false}, [](World&) {},
         "mserver.111.answers", diag::Status::failed, "Opravte jméno a heslo k mServeru v nastavení tunelu"},
        {"frps down", {},
         [](World& w) {
             w.frp.stop();
             // The run reads the client's state, so it must not start before the client has
             // noticed the loss; until then the tunnel still looks connected.
             EXPECT_TRUE(w.tunnelFails("selhalo"));
         },
         "tunnel.10.tcp", diag::Status::failed, "Ověřte, že firewall povoluje odchozí spojení na port"},
        {"frps refuses the token", {},
         [](World& w) {
             w.frp.refuseLogins("token in login doesn't match token from configuration");
             // The existing session was accepted before the refusal was set. Dropping it forces a
             // new login, and with the refusal already in place that login cannot slip through.
             w.frp.dropSessions();
             EXPECT_TRUE(w.tunnelFails("odmítl přihlášení"));
         },
         "tunnel.10.login", diag::Status::failed, "Tunel vypněte a znovu zapněte, aby agent převzal"},
        {"frps refuses the proxy", {},
         [](World& w) {
             w.frp.refuseProxy("pohoda-10", "port already used");
             w.frp.dropSessions();
             // Here the login succeeds and only the proxy is refused, so the wait looks for an
             // error on the proxy of a connected client, not for a failed attempt.
             EXPECT_TRUE(testutil::eventually(
                 [&] {
                     auto st = ServiceInternals::tunnels(*w.svc).clientStatus(10);
                     return st && st->connected && !st->proxies.empty() && !st->proxies[0].error.empty();
                 },
                 15s));
         },
         "tunnel.10.proxies", diag::Status::failed, "Tunel vypněte a znovu zapněte; když frp server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each case, torn down at the end of the round, so no fault carries over
        // into the next.
        World w(c.setup);
        c.fault(w);
        auto r = w.svc->runDiagnostics();
        const diag::StepResult* first = nullptr;
        for (const auto& s : r.steps) {
            // Warnings and skipped steps count as well as failures, so everything before the
            // expected step must have passed.
            if (s.status != diag::Status::ok) {
                first = &s;
                break;
            }
        }
        ASSERT_NE(first, nullptr) << describe(r);
        EXPECT_EQ(first->id, c.id) << describe(r);
        EXPECT_EQ(first->status, c.status) << describe(r);
        EXPECT_EQ(first->advice.rfind(c.advice, 0), 0u) << first->advice;
        EXPECT_FALSE(first->detail.empty());
        // Only a failed step makes the report not ok. The 180 s clock warning and the skipped
        // mServer both leave r.ok true.
        EXPECT_EQ(r.ok, c.status != diag::Status::failed);
    }
}

// With the service silent, the frp server silent, and POHODA's mServer gone, the run still
// ends within its 20 s (the bound is loose: a contract, not a benchmark).
TEST(Diagnostics, EverythingDownStillEndsInTime) {
    World w;
    stopMserver(w.mserverPort);
    // Set before the sessions are dropped, so the client's new attempt meets the silent server.
    w.frp.stall(true);
    w.frp.dropSessions();
    // The service's port takes connections and never answers.
    const int port = w.service->port();
    // The port has to be free before the acceptor below can bind it.
    w.service->stop();
    asio::io_context io;
    // Listens but never accepts. The system still completes connections from the backlog, so
    // connecting works and the request then waits for an answer that never comes, which is why
    // service.get is the step checked.
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto begun = core::Clock::now();
    auto r = w.svc->runDiagnostics();
    auto took = core::Clock::now() - begun;
    EXPECT_LT(took, 25s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(step(r, "service.get")->status, diag::Status::failed) << describe(r);
}

// The support report holds the checks and the log's lines, and none of the secrets used.
TEST(Diagnostics, TheSupportReportHasTheChecksAndTheLogAndNoSecret) {
    World w;
    // Fetched only to have its current value to search for.
    auto access = ServiceInternals::session(*w.svc).accessToken(ctx30());
    ASSERT_TRUE(access);
    auto refresh = w.store->get("refresh_token");
    ASSERT_TRUE(refresh);
    // Secrets that reach the log through its own callers' mistakes are still kept out.
    log::info(std::string("ladění: password=") + kPassword + " token=" + kFrpToken);
    // No run was asked for earlier in this test, yet the checks are expected in the text, so the
    // report has to bring them itself.
    const std::string text = w.svc->supportReport();
    const std::vector<std::string> secrets = {kPassword, kClientSecret, kMserverPassword, kFrpToken, *access, *refresh};
    for (const auto& secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << "secret " << secret << " in\n" << text;
    // The last part shows that the logged line is kept and only its value masked; without it the
    // test would also pass if the line were dropped altogether.
    const std::vector<std::string> parts = {"Saldex Agent ", "Systém: ", "Služba: " + w.service->url(), "Diagnostika ",
                                            "[ OK ] Přihlášení k frp serveru", "Posledních 200 řádků logu:",
                                            "[I] Přihlášení heslem (uživatel ucetni@example.cz)", "ladění: password=***"};
    for (const auto& part : parts)
        EXPECT_NE(text.find(part), std::string::npos) << part << " not in\n" << text;
}

}  // namespace diagnostics_test
}  // namespace saldex::app
