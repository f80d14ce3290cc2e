#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <thread>

#include "app/testing_env.h"
#include "app/testing_internals.h"
#include "standin/frp_server.h"
#include "testutil/eventually.h"

namespace saldex::app {
namespace {

// A Service whose tunnel manager talks to the stand-in frp server.
class TunnelEvents : public ::testing::Test {
protected:
    void SetUp() override {
        standin::FrpServerOptions o;
        o.token = "t";
        server = std::make_unique<standin::FrpServer>(o);
        ASSERT_GT(server->start(0), 0);
    }
    tunnel::StartOptions options(int64_t id) {
        tunnel::StartOptions o;
        o.tunnelId = id;
        o.frpcToml = fmt::format(
            "serverAddr = \"127.0.0.1\"\nserverPort = {}\nauth.token = \"t\"\ntransport.tls.enable = false\n"
            "[[proxies]]\nname = \"m\"\ntype = \"tcp\"\nlocalPort = 9\nremotePort = 0\n",
            server->port());
        return o;
    }

    // The "tunnel:state" events so far; call under e.mu.
    std::vector<std::pair<std::string, json>> states() const {
        std::vector<std::pair<std::string, json>> out;
        for (const auto& ev : e.events)
            if (ev.first == kEventTunnelState) out.push_back(ev);
        return out;
    }
    // The "tunnel:attempt" payloads of one tunnel so far; call under e.mu.
    std::vector<json> attempts(int64_t id) const {
        std::vector<json> out;
        for (const auto& [name, payload] : e.events)
            if (name == kEventTunnelAttempt && payload.at("tunnelId") == id) out.push_back(payload);
        return out;
    }

    // The "tunnel:registered" payloads of one tunnel so far, as their "registered"; call under e.mu.
    std::vector<bool> registrations(int64_t id) const {
        std::vector<bool> out;
        for (const auto& [name, payload] : e.events)
            if (name == kEventTunnelRegistered && payload.at("tunnelId") == id) out.push_back(payload.at("registered"));
        return out;
    }

    // The tunnel as the company list shows it: held by the manager, with the clients' reports.
    json vmOf(const api::PohodaTunnel& t) {
        return ServiceInternals::reports(*svc).view(t, ServiceInternals::tunnels(*svc).isRunning(t.id));
    }

    std::unique_ptr<standin::FrpServer> server;
    Env e{json::object(), json::object()};
    std::shared_ptr<Service>& svc = e.service;
};

// A stop the user asks for drops the tunnel from the list; the stops of the agent's own
// shutdown keep it, so the next start restores what was running.
TEST_F(TunnelEvents, EveryStateIsEmittedAndOnlyTheUsersStopLeavesTheActiveList) {
    ServiceInternals::state(*svc).addActiveTunnel(1);
    ServiceInternals::state(*svc).addActiveTunnel(2);
    ASSERT_TRUE(ServiceInternals::tunnels(*svc).start(options(1)));
    ASSERT_TRUE(ServiceInternals::tunnels(*svc).start(options(2)));
    EXPECT_EQ(ServiceInternals::state(*svc).load().activeTunnels, (std::vector<int64_t>{1, 2}));  // starting/running change nothing
    svc->deactivateTunnel(2);
    EXPECT_EQ(ServiceInternals::state(*svc).load().activeTunnels, (std::vector<int64_t>{1}));
    svc->shutdown();
    EXPECT_TRUE(ServiceInternals::tunnels(*svc).running().empty());
    EXPECT_EQ(ServiceInternals::state(*svc).load().activeTunnels, (std::vector<int64_t>{1}));
    std::lock_guard lk(e.mu);
    auto emitted = states();
    ASSERT_EQ(emitted.size(), 6u);
    EXPECT_EQ(emitted[0].first, kEventTunnelState);
    EXPECT_EQ(emitted[0].second.dump(), R"({"status":"starting","tunnelId":1})");
    EXPECT_EQ(emitted[1].second.dump(), R"({"status":"running","tunnelId":1})");
    int stopped = 0;
    for (const auto& [name, payload] : emitted) stopped += payload["status"] == "stopped";
    EXPECT_EQ(stopped, 2);
    EXPECT_TRUE(e.notified.empty());
}

TEST_F(TunnelEvents, FailuresAreNotifiedAndLeaveTheActiveList) {
    ServiceInternals::state(*svc).addActiveTunnel(3);
    core::Signal exited;
    exited.fire();
    auto o = options(3);
    o.mserverStopped = exited;
    ASSERT_TRUE(ServiceInternals::tunnels(*svc).start(o));
    ASSERT_TRUE(e.waitFor([&] { return !e.notified.empty() && states().size() >= 4; }));
    // The stop is emitted before the active list is rewritten.
    testutil::eventually([&] { return ServiceInternals::state(*svc).load().activeTunnels->empty(); }, 10s);
    std::lock_guard lk(e.mu);
    ASSERT_EQ(e.notified.size(), 1u);
    EXPECT_EQ(e.notified[0].first, "Připojení přerušeno");
    EXPECT_EQ(e.notified[0].second, "mServer byl ukončen — tunel byl deaktivován.");
    ASSERT_EQ(states().size(), 4u);
    EXPECT_EQ(states()[2].second["message"], "mServer byl ukončen — tunel byl deaktivován.");
    EXPECT_EQ(ServiceInternals::state(*svc).load().activeTunnels, std::vector<int64_t>{});
}

// With loginFailExit off a tunnel that cannot log in stays "running" and retries: its last
// failed attempt, with the reason and the time, is kept for the page (an event at once, and in
// the tunnel's view model for a page opened later) until an attempt succeeds or it stops.
TEST_F(TunnelEvents, TheLastFailedAttemptIsKeptUntilOneSucceeds) {
    using Frps = std::unique_ptr<standin::FrpServer>;
    struct Case {
        const char* name;
        std::string token;                       // the document's
        std::function<void(Frps&)> fault;
        std::string reason;             // prefix
        std::function<void(Frps&)> mend;  // empty: the fault stays; the user switches off
        std::string serverAddr = "127.0.0.1";
    };
    const int port = server->port();
    auto serveWith = [port](Frps& f, const std::string& token) {
        f.reset();
        standin::FrpServerOptions o;
        o.token = token;
        f = std::make_unique<standin::FrpServer>(o);
        ASSERT_EQ(f->start(port), port);
    };
    const Case cases[] = {
        {"a token the frp server refuses", "stary", [](Frps&) {},
         "frp server odmítl přihlášení: token in login doesn't match token from configuration",
         [&](Frps& f) { serveWith(f, "stary"); }},
        {"the frp server's own refusal", "t", [](Frps& f) { f->refuseLogins("run id already in use"); },
         "frp server odmítl přihlášení: run id already in use", [](Frps& f) { f->refuseLogins(""); }},
        {"a name that does not resolve", "t", [](Frps&) {}, "adresu frps.saldex.invalid nelze přeložit: ", {},
         "frps.saldex.invalid"},
    };
    int64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        serveWith(server, "t");
        c.fault(server);
        auto o = options(id);
        const std::string token = "auth.token = \"t\"";
        o.frpcToml.replace(o.frpcToml.find(token), token.size(), "auth.token = \"" + c.token + "\"");
        o.frpcToml.replace(o.frpcToml.find("127.0.0.1"), 9, c.serverAddr);
        o.frpcToml = "loginFailExit = false\n" + o.frpcToml;
        ASSERT_TRUE(ServiceInternals::tunnels(*svc).start(o));
        ASSERT_TRUE(e.waitFor([&] { return !attempts(id).empty(); }));

        api::PohodaTunnel record;
        record.id = id;
        auto failed = ServiceInternals::reports(*svc).failedAttempt(id);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->message.rfind(c.reason, 0), 0u) << failed->message;
        EXPECT_TRUE(std::regex_match(failed->at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << failed->at;
        {
            std::lock_guard lk(e.mu);
            json first = attempts(id).front();
            EXPECT_EQ(first["ok"], false);
            EXPECT_EQ(first["message"].get<std::string>().rfind(c.reason, 0), 0u) << first;
            EXPECT_EQ(first.size(), 4u) << first;
        }
        // What a page opened now reads: the state the manager keeps, and beside it the last failure.
        json vm = vmOf(record);
        EXPECT_EQ(vm["localStatus"], "running");
        EXPECT_EQ(vm["lastError"].get<std::string>().rfind(c.reason, 0), 0u) << vm;
        EXPECT_TRUE(vm.contains("lastErrorAt")) << vm;
        EXPECT_EQ(e.statesOf(id), (std::vector<std::string>{"starting", "running"}));
        EXPECT_TRUE(e.notified.empty()) << "a retried attempt is no failure of the tunnel";

        if (c.mend) {
            c.mend(server);
            ASSERT_TRUE(e.waitFor([&] {
                auto all = attempts(id);
                return !all.empty() && all.back()["ok"] == true;
            }));
            {
                std::lock_guard lk(e.mu);
                json last = attempts(id).back();
                EXPECT_FALSE(last.contains("message")) << last;
                EXPECT_TRUE(last.contains("at")) << last;
            }
            EXPECT_FALSE(ServiceInternals::reports(*svc).failedAttempt(id));
            vm = vmOf(record);
            EXPECT_FALSE(vm.contains("lastError")) << vm;
            EXPECT_FALSE(vm.contains("lastErrorAt")) << vm;
            EXPECT_GT(server->waitProxy("m", 5s), 0);
        }
        // The user switches it off: a stopped tunnel has no attempts to tell.
        svc->deactivateTunnel(id);
        EXPECT_FALSE(ServiceInternals::reports(*svc).failedAttempt(id));
        EXPECT_FALSE(json(vmOf(record)).contains("lastError"));
    }
}

// "Aktivní" is what the frp server says: the tunnel's view model is registered only while it
// serves the tunnel's proxy, and the page hears each change at once.
TEST_F(TunnelEvents, RegistrationFollowsTheFrpServerWhileTheTunnelRuns) {
    api::PohodaTunnel record;
    record.id = 5;
    auto registered = [&] { return json(vmOf(record)).at("registered").get<bool>(); };
    EXPECT_FALSE(registered());
    ASSERT_TRUE(ServiceInternals::tunnels(*svc).start(options(5)));
    ASSERT_TRUE(e.waitFor([&] { return !registrations(5).empty(); }));
    EXPECT_TRUE(registered());
    {
        std::lock_guard lk(e.mu);
        EXPECT_EQ(registrations(5), std::vector<bool>{true});
        for (const auto& [name, payload] : e.events)
            if (name == kEventTunnelRegistered) {
                EXPECT_EQ(payload, json::parse(R"({"tunnelId":5,"registered":true})"));
            }
    }

    // A new session whose proxy the server refuses: running, not registered.
    server->refuseProxy("m", "port is reserved");
    server->dropSessions();
    ASSERT_TRUE(e.waitFor([&] { return registrations(5).size() >= 2; }));
    EXPECT_FALSE(registered());
    ASSERT_TRUE(server->waitLogins(2, 5s));
    EXPECT_EQ(json(vmOf(record)).at("localStatus"), "running");

    // Served again after a new session: registered again.
    server->refuseProxy("m", "");
    server->dropSessions();
    ASSERT_TRUE(e.waitFor([&] { return registrations(5).size() >= 3; }));
    EXPECT_TRUE(registered());

    svc->deactivateTunnel(5);
    EXPECT_FALSE(registered());
    std::lock_guard lk(e.mu);
    EXPECT_EQ(registrations(5), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace saldex::app
