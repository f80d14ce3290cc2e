// Switching tunnels on and off end to end: the service stand-in and its frp server,
// the Pohoda.exe stand-in and simulated mServers, all real on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "app/testing_env.h"
#include "app/testing_internals.h"
#include "standin/frp_server.h"
#include "testutil/eventually.h"

namespace saldex::app {
namespace {

constexpr const char* kFrpToken = "frp-token";

// The service's frp server with frp's defaults on the client side: TLS and multiplexing.
std::unique_ptr<standin::FrpServer> frpServer() {
    auto s = std::make_unique<standin::FrpServer>(standin::tlsServerOptions(kFrpToken));
    EXPECT_GT(s->start(0), 0);
    return s;
}

json tunnelRecord(int64_t id, int64_t company, const std::string& ico, json port, const std::string& pass) {
    return {{"id", id},     {"username", "admin"},       {"pass", pass},
            {"ico", ico},   {"mserverLocalPort", port}, {"company", fmt::format("/api/v1/companies/{}", company)}};
}

json restFor(const standin::FrpServer& frp, json tunnels) {
    return {{"tokens", {"tok"}},
            {"companies", {{{"id", 1}, {"name", "Pekárna Alfa"}, {"number", "111"}}, {{"id", 2}, {"name", "Beta"}}}},
            {"tunnels", std::move(tunnels)},
            {"frp", {{"serverPort", frp.port()}, {"token", kFrpToken}}}};
}

tunnel::Manager::Options quickHealthChecks() {
    tunnel::Manager::Options o;
    o.checkInterval = 200ms;
    return o;
}

const json kSuccess = json::parse(
    R"({"success":true,"message":"","needsPortUpdate":false,"currentPort":0,"detectedPort":0})");

json refusal(const std::string& message) {
    return {{"success", false}, {"message", message}, {"needsPortUpdate", false}, {"currentPort", 0},
            {"detectedPort", 0}};
}

// Polls what the agent wrote to its state file (written just after the event that causes it).
bool activeListBecomes(Env& e, const std::vector<int64_t>& want) {
    return testutil::eventually(
        [&] { return ServiceInternals::state(*e.service).load().activeTunnels.value_or(std::vector<int64_t>{}) == want; }, 10s);
}

// Starts the unit's mServer before the activation, as the user may have, and waits until it listens.
void runMserver(Env& e, const std::string& name, int port) {
    ASSERT_TRUE(e.service->startMserver(name));
    e.started.push_back(port);
    testutil::eventually([&] { return testutil::listening(port); }, 10s);
}

// A data pack sent to the service's end of the tunnel, answered by the mServer behind it.
mserver::TestReport throughTunnel(const standin::FrpServer& frp, int64_t tunnelId, const std::string& ico) {
    int remote = frp.waitProxy(fmt::format("pohoda-{}", tunnelId), 10s);
    EXPECT_GT(remote, 0);
    return mserver::test(ctx30(), mserver::Params{remote, "admin", "heslo", ico});
}

// The mServer behind a running tunnel ends: the tunnel fails and stops, the user is told,
// and the tunnel leaves the list of those to restore.
void failsWhenTheMserverStops(Env& e, int port, int64_t id, const std::string& title, const std::string& body) {
    stopMserver(port);
    ASSERT_TRUE(e.waitFor([&] { return e.statesLocked(id).size() >= 4 && !e.notified.empty(); }));
    EXPECT_EQ(e.statesOf(id), (std::vector<std::string>{"starting", "running", "error", "stopped"}));
    {
        std::lock_guard lk(e.mu);
        EXPECT_EQ(e.notified[0], (std::pair<std::string, std::string>{title, body}));
    }
    EXPECT_TRUE(activeListBecomes(e, {}));
}

TEST(ActivateTunnel, WithCredentialsTunnelsToTheMserverItStarted) {
    auto frp = frpServer();
    int port = freePort();
    Env e({{"instances", {unit("Alfa", "111", port, false)}}}, restFor(*frp, {tunnelRecord(10, 1, "111", port, "heslo")}));
    auto r = e.service->activateTunnel(10);
    e.started.push_back(port);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(json(*r), kSuccess);
    EXPECT_EQ(e.statesOf(10), (std::vector<std::string>{"starting", "running"}));
    EXPECT_EQ(e.takeNotices(), std::vector<std::string>{"info: Spouštím mServer „Alfa\"…"});
    EXPECT_EQ(ServiceInternals::state(*e.service).load().activeTunnels, std::vector<int64_t>{10});
    EXPECT_EQ(ServiceInternals::catalogue(*e.service).label(10), "Pekárna Alfa");
    auto answer = throughTunnel(*frp, 10, "111");
    EXPECT_TRUE(answer.ok) << answer.message;

    // The mServer that the activation started ends: its exit watch notices first.
    failsWhenTheMserverStops(e, port, 10, "Pekárna Alfa — připojení přerušeno",
                             "mServer byl ukončen — tunel byl deaktivován.");
}

TEST(ActivateTunnel, PortQuestionThenStoredPortActivates) {
    auto frp = frpServer();
    int stored = freePort(), running = freePort();
    Env e({{"instances", {unit("Alfa", "111", running, false)}}},
          restFor(*frp, {tunnelRecord(10, 1, "111", stored, "heslo")}));
    runMserver(e, "Alfa", running);

    auto r = e.service->activateTunnel(10);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(json(*r), (json{{"success", false},
                              {"message", fmt::format("mServer naslouchá na portu {}, ale v nastavení je {}.", running,
                                                      stored)},
                              {"needsPortUpdate", true},
                              {"currentPort", stored},
                              {"detectedPort", running}}));
    EXPECT_TRUE(e.statesOf(10).empty());
    EXPECT_EQ(e.requestsTo("/api/v1/pohoda-tunnels/10/frpc-config"), 0u);
    EXPECT_FALSE(ServiceInternals::state(*e.service).load().activeTunnels);

    r = e.service->activateTunnelWithPort(10, running);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(json(*r), kSuccess);
    // The port is stored before the document is fetched, so the document carries it.
    auto reqs = e.standin.requests();
    auto patch = std::find_if(reqs.begin(), reqs.end(), [](const auto& q) { return q.method == "PATCH"; });
    ASSERT_NE(patch, reqs.end());
    EXPECT_EQ(json::parse(patch->body), (json{{"mserverLocalPort", running}}));
    EXPECT_TRUE(std::any_of(patch, reqs.end(), [](const auto& q) { return q.path.ends_with("/frpc-config"); }));
    EXPECT_EQ(e.statesOf(10), (std::vector<std::string>{"starting", "running"}));
    EXPECT_TRUE(throughTunnel(*frp, 10, "111").ok);
}

// No stored port and no password from the service: the running unit's port is used without
// storing it, and a plain connection is both the check and the health check.
TEST(ActivateTunnel, DetectedPortAndPortHealthCheck) {
    auto frp = frpServer();
    int port = freePort();
    Env e({{"instances", {unit("Beta", "222", port, false)}}}, restFor(*frp, {tunnelRecord(20, 2, "222", nullptr, "")}),
          true, quickHealthChecks());
    runMserver(e, "Beta", port);

    auto r = e.service->activateTunnel(20);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(json(*r), kSuccess);
    for (const auto& q : e.standin.requests()) EXPECT_NE(q.method, "PATCH") << q.path;
    EXPECT_EQ(e.requestsTo("/api/v1/pohoda-tunnels/20/credentials"), 1u);
    EXPECT_TRUE(throughTunnel(*frp, 20, "222").ok);
    EXPECT_EQ(ServiceInternals::catalogue(*e.service).label(20), "Beta");

    // Not started by the activation, so only the health check notices.
    failsWhenTheMserverStops(e, port, 20, "Beta — připojení přerušeno", "mServer přestal odpovídat — tunel byl deaktivován.");
}

// Whatever stops an activation before the tunnel manager leaves nothing started or listed.
TEST(ActivateTunnel, RefusalsStartAndListNothing) {
    auto frp = frpServer();
    int running = freePort(), closed = freePort();
    json tunnels = {tunnelRecord(30, 2, "999", nullptr, "heslo"), tunnelRecord(31, 2, "999", closed, ""),
                    tunnelRecord(32, 1, "111", running, "spatne")};
    Env e({{"instances", {unit("Alfa", "111", running, false)}}}, restFor(*frp, tunnels));
    runMserver(e, "Alfa", running);
    auto wrongPassword = mserver::test(ctx30(), mserver::Params{running, "admin", "spatne", "111"});
    ASSERT_EQ(wrongPassword.outcome, mserver::Outcome::BadCredentials);

    struct Case {
        int64_t id;
        std::string message;
    };
    const Case cases[] = {
        {404, "Tunel nebyl nalezen."},
        {30, "Není nastavený port mServeru. Upravte propojení (tužka) a uložte port."},
        {31, fmt::format("mServer na portu {} neodpovídá. Zkontrolujte, že je Pohoda mServer spuštěný.", closed)},
        {32, wrongPassword.message},
    };
    for (const auto& c : cases) {
        auto r = e.service->activateTunnel(c.id);
        ASSERT_TRUE(r) << c.id << ": " << r.error().text();
        EXPECT_EQ(json(*r), refusal(c.message)) << c.id;
        EXPECT_TRUE(e.statesOf(c.id).empty()) << c.id;
    }
    auto bad = e.service->activateTunnelWithPort(32, 70000);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Port 70000 není platný: zadejte číslo od 1 do 65535.");
    EXPECT_TRUE(bad.error().is(core::ErrorKind::InvalidInput));
    for (const auto& q : e.standin.requests()) EXPECT_NE(q.method, "PATCH") << q.path;
    EXPECT_EQ(e.requestsTo("/api/v1/pohoda-tunnels/32/frpc-config"), 0u);
    EXPECT_TRUE(frp->logins().empty());
    EXPECT_FALSE(ServiceInternals::state(*e.service).load().activeTunnels);
}

TEST(ActivateTunnel, DocumentTheClientRefusesIsAnErrorAndNotListed) {
    auto frp = frpServer();
    int port = freePort();
    json t = tunnelRecord(40, 1, "111", port, "");
    t["frpcConfig"] = "serverAddr = \"127.0.0.1\"\nserverPort = 99999\n";
    Env e({{"instances", {unit("Alfa", "111", port, false)}}}, restFor(*frp, {t}));
    ServiceInternals::state(*e.service).addActiveTunnel(40);  // remembered from an earlier run
    auto r = e.service->activateTunnel(40);
    e.started.push_back(port);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("serverPort 99999"), std::string::npos) << r.error().text();
    EXPECT_EQ(e.statesOf(40), (std::vector<std::string>{"starting", "error"}));
    ASSERT_TRUE(e.waitFor([&] { return !e.notified.empty(); }));
    EXPECT_TRUE(activeListBecomes(e, {}));
    EXPECT_TRUE(ServiceInternals::tunnels(*e.service).running().empty());
}

// A document whose frp server name does not resolve, with loginFailExit off: the activation
// answers once the client is started, without waiting for its logins, and the page learns
// why the tunnel cannot connect, at once and in the company list.
TEST(ActivateTunnel, AnUnresolvableFrpServerIsAnsweredAndItsReasonShows) {
    auto frp = frpServer();
    int port = freePort();
    json t = tunnelRecord(10, 1, "111", port, "heslo");
    t["frpcConfig"] = fmt::format(
        "serverAddr = \"frps.saldex.invalid\"\nserverPort = 7000\nauth.token = \"{}\"\nloginFailExit = false\n"
        "[[proxies]]\nname = \"pohoda-10\"\ntype = \"tcp\"\nlocalPort = {}\n",
        kFrpToken, port);
    Env e({{"instances", {unit("Alfa", "111", port, false)}}}, restFor(*frp, {t}));
    runMserver(e, "Alfa", port);
    auto began = core::Clock::now();
    auto r = e.service->activateTunnel(10);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - began);
    std::printf("activateTunnel with an unresolvable frp server answered in %lld ms\n",
                static_cast<long long>(took.count()));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(json(*r), kSuccess);

    const std::string reason = "adresu frps.saldex.invalid nelze přeložit: ";
    ASSERT_TRUE(e.waitFor([&] {
        for (const auto& [name, payload] : e.events)
            if (name == kEventTunnelAttempt && payload.value("message", "").rfind(reason, 0) == 0) return true;
        return false;
    }));
    auto page = e.service->listCompaniesPage(1);
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_TRUE(page->companies.at(0).tunnel);
    const TunnelVM& vm = *page->companies.at(0).tunnel;
    EXPECT_EQ(vm.localStatus, "running");
    EXPECT_EQ(vm.lastError.rfind(reason, 0), 0u) << vm.lastError;
    EXPECT_FALSE(vm.lastErrorAt.empty());
    EXPECT_EQ(e.statesOf(10), (std::vector<std::string>{"starting", "running"}));
}

// Two activations of one tunnel at once, and one more while it runs: all succeed, one client.
TEST(ActivateTunnel, OneClientPerTunnel) {
    auto frp = frpServer();
    int port = freePort();
    Env e({{"instances", {unit("Alfa", "111", port, false)}}}, restFor(*frp, {tunnelRecord(10, 1, "111", port, "heslo")}));
    runMserver(e, "Alfa", port);
    Result<ActivateResult> first, second;
    std::thread a([&] { first = e.service->activateTunnel(10); });
    std::thread b([&] { second = e.service->activateTunnel(10); });
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(json(*first), kSuccess);
    EXPECT_EQ(json(*second), kSuccess);
    ASSERT_TRUE(frp->waitLogins(1, 10s));
    auto checksBefore = e.requestsTo("/api/v1/pohoda-tunnels/10/credentials");
    auto again = e.service->activateTunnel(10);
    ASSERT_TRUE(again);
    EXPECT_EQ(json(*again), kSuccess);
    // Every check ran again, and the running client was left alone.
    EXPECT_EQ(e.requestsTo("/api/v1/pohoda-tunnels/10/credentials"), checksBefore + 1);
    EXPECT_EQ(e.statesOf(10), (std::vector<std::string>{"starting", "running"}));
    EXPECT_EQ(frp->logins().size(), 1u);
    EXPECT_EQ(ServiceInternals::tunnels(*e.service).running(), std::vector<int64_t>{10});
    EXPECT_EQ(ServiceInternals::state(*e.service).load().activeTunnels, std::vector<int64_t>{10});
}

// What the user switched on comes back after a quit; what they switched off does not; a
// remembered tunnel whose mServer is gone waits, listed, for a later start.
TEST(ReconnectTunnels, RestoresWhatTheUserLeftOn) {
    auto frp = frpServer();
    int port = freePort(), closed = freePort();
    Env e({{"instances", {unit("Alfa", "111", port, false)}}},
          restFor(*frp, {tunnelRecord(10, 1, "111", port, "heslo"), tunnelRecord(31, 2, "999", closed, "")}));
    runMserver(e, "Alfa", port);
    ASSERT_TRUE(e.service->activateTunnel(10));
    ServiceInternals::state(*e.service).addActiveTunnel(31);

    e.restart();
    EXPECT_EQ(ServiceInternals::state(*e.service).load().activeTunnels, (std::vector<int64_t>{10, 31}));
    ServiceInternals::reconnectTunnels(*e.service);
    EXPECT_EQ(e.statesOf(10), (std::vector<std::string>{"starting", "running"}));
    EXPECT_TRUE(e.statesOf(31).empty());
    EXPECT_EQ(ServiceInternals::state(*e.service).load().activeTunnels, (std::vector<int64_t>{10, 31}));
    EXPECT_EQ(ServiceInternals::catalogue(*e.service).label(10), "Pekárna Alfa");
    EXPECT_TRUE(throughTunnel(*frp, 10, "111").ok);
    // Nobody watches a restore at logon: the refused one is told on the page and the desktop.
    const std::string why = fmt::format("mServer na portu {} neodpovídá. Zkontrolujte, že je Pohoda mServer spuštěný.", closed);
    ASSERT_TRUE(e.waitFor([&] { return !e.notified.empty(); }));
    EXPECT_EQ(e.notified, (std::vector<std::pair<std::string, std::string>>{{"Beta — propojení se nepodařilo obnovit", why}}));
    EXPECT_EQ(e.takeNotices(), std::vector<std::string>{"error: Beta — propojení se nepodařilo obnovit: " + why});

    e.service->deactivateTunnel(10);
    EXPECT_EQ(e.statesOf(10), (std::vector<std::string>{"starting", "running", "stopped"}));
    e.restart();
    EXPECT_EQ(ServiceInternals::state(*e.service).load().activeTunnels, std::vector<int64_t>{31});
    ServiceInternals::reconnectTunnels(*e.service);
    EXPECT_TRUE(ServiceInternals::tunnels(*e.service).running().empty());
}

// The restore at start waits for a slow mServer; a switch-off of that tunnel or a sign-out
// meanwhile withdraws it: nothing starts, nothing is told as a failure, and the state keeps
// what the user chose, also for the next start.
TEST(ReconnectTunnels, ASwitchOffOrSignOutWithdrawsThePendingRestore) {
    struct Case {
        const char* name;
        std::function<void(Service&)> userAction;
    };
    const std::vector<Case> cases{
        {"switch-off", [](Service& s) { s.deactivateTunnel(10); }},
        {"sign-out", [](Service& s) { ASSERT_TRUE(s.logout()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frp = frpServer();
        int port = freePort();
        json slow = unit("Alfa", "111", port, false);
        slow["startDelayMs"] = 2000;
        Env e({{"instances", {slow}}}, restFor(*frp, {tunnelRecord(10, 1, "111", port, "heslo")}));
        ServiceInternals::state(*e.service).addActiveTunnel(10);
        e.restart();

        std::thread restore([&] { ServiceInternals::reconnectTunnels(*e.service); });
        // The restore has started the mServer and waits for its port.
        ASSERT_TRUE(e.waitFor([&] { return !e.notices.empty(); }));
        e.started.push_back(port);
        c.userAction(*e.service);
        restore.join();

        EXPECT_EQ(e.takeNotices(), std::vector<std::string>{"info: Spouštím mServer „Alfa\"…"});
        EXPECT_TRUE(e.statesOf(10).empty()) << "the withdrawn restore started no tunnel";
        EXPECT_TRUE(ServiceInternals::tunnels(*e.service).running().empty());
        EXPECT_TRUE(ServiceInternals::state(*e.service).load().activeTunnels.value_or(std::vector<int64_t>{}).empty());
        EXPECT_TRUE(e.notified.empty()) << "a withdrawal is no failure to tell";

        // Switched on again by the user, the tunnel runs: the withdrawal was of that restore only.
        auto again = e.service->activateTunnel(10);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(json(*again), kSuccess);
    }
}

}  // namespace
}  // namespace saldex::app
