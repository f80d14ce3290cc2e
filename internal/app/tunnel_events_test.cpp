#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/standin_env.h"
#include "standin/frp_server.h"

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

    std::unique_ptr<standin::FrpServer> server;
    Env e{json::object(), json::object()};
    std::shared_ptr<Service>& svc = e.service;
};

// A stop the user asks for drops the tunnel from the list; the stops of the agent's own
// shutdown keep it, so the next start restores what was running.
TEST_F(TunnelEvents, EveryStateIsEmittedAndOnlyTheUsersStopLeavesTheActiveList) {
    svc->addActiveTunnel(1);
    svc->addActiveTunnel(2);
    ASSERT_TRUE(svc->tunnelManager().start(options(1)));
    ASSERT_TRUE(svc->tunnelManager().start(options(2)));
    EXPECT_EQ(svc->loadState().activeTunnels, (std::vector<int64_t>{1, 2}));  // starting/running change nothing
    svc->deactivateTunnel(2);
    EXPECT_EQ(svc->loadState().activeTunnels, (std::vector<int64_t>{1}));
    svc->shutdown();
    EXPECT_TRUE(svc->tunnelManager().running().empty());
    EXPECT_EQ(svc->loadState().activeTunnels, (std::vector<int64_t>{1}));
    std::lock_guard lk(e.mu);
    auto& emitted = e.events;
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
    svc->addActiveTunnel(3);
    core::Signal exited;
    exited.fire();
    auto o = options(3);
    o.mserverStopped = exited;
    ASSERT_TRUE(svc->tunnelManager().start(o));
    ASSERT_TRUE(e.waitFor([&] { return !e.notified.empty() && e.events.size() >= 4; }));
    // The stop is emitted before the active list is rewritten.
    for (auto until = core::Clock::now() + 10s; core::Clock::now() < until && svc->loadState().activeTunnels->size();)
        std::this_thread::sleep_for(5ms);
    std::lock_guard lk(e.mu);
    ASSERT_EQ(e.notified.size(), 1u);
    EXPECT_EQ(e.notified[0].first, "Připojení přerušeno");
    EXPECT_EQ(e.notified[0].second, "mServer byl ukončen — tunel byl deaktivován.");
    ASSERT_EQ(e.events.size(), 4u);
    EXPECT_EQ(e.events[2].second["message"], "mServer byl ukončen — tunel byl deaktivován.");
    EXPECT_EQ(svc->loadState().activeTunnels, std::vector<int64_t>{});
}

}  // namespace
}  // namespace saldex::app
