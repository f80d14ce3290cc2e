#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/events.h"
#include "app/service.h"
#include "secrets/memory_store.h"
#include "standin/frp_server.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A Service whose tunnel manager talks to the stand-in frp server.
class TunnelEvents : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", (tmp / "config").string());
        standin::FrpServerOptions o;
        o.token = "t";
        server = std::make_unique<standin::FrpServer>(o);
        ASSERT_GT(server->start(0), 0);
        svc->Emit = [this](const std::string& name, const json& payload) {
            std::lock_guard lk(mu);
            emitted.emplace_back(name, payload);
            cv.notify_all();
        };
        svc->Notify = [this](const std::string& title, const std::string& body) {
            std::lock_guard lk(mu);
            notified.emplace_back(title, body);
            cv.notify_all();
        };
    }
    tunnel::StartOptions options(int64_t id) {
        tunnel::StartOptions o;
        o.TunnelID = id;
        o.FrpcTOML = document();
        return o;
    }
    std::string document() {
        return fmt::format(
            "serverAddr = \"127.0.0.1\"\nserverPort = {}\nauth.token = \"t\"\ntransport.tls.enable = false\n"
            "[[proxies]]\nname = \"m\"\ntype = \"tcp\"\nlocalPort = 9\nremotePort = 0\n",
            server->port());
    }
    void waitUntil(const std::function<bool()>& done) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 10s, done);
    }

    testutil::TempDir tmp;
    testutil::ScopedEnv env;
    std::unique_ptr<standin::FrpServer> server;
    std::shared_ptr<Service> svc = Service::New(std::make_shared<config::Config>(),
                                                Service::Deps{std::make_shared<secrets::MemoryStore>(), tmp / "state.json"});
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, json>> emitted;
    std::vector<std::pair<std::string, std::string>> notified;
};

// A stop the user asks for drops the tunnel from the list; the stops of the agent's own
// shutdown keep it, so the next start restores what was running.
TEST_F(TunnelEvents, EveryStateIsEmittedAndOnlyTheUsersStopLeavesTheActiveList) {
    svc->addActiveTunnel(1);
    svc->addActiveTunnel(2);
    ASSERT_TRUE(svc->tunnelManager().Start(options(1)));
    ASSERT_TRUE(svc->tunnelManager().Start(options(2)));
    EXPECT_EQ(svc->loadState().ActiveTunnels, (std::vector<int64_t>{1, 2}));  // starting/running change nothing
    svc->DeactivateTunnel(2);
    EXPECT_EQ(svc->loadState().ActiveTunnels, (std::vector<int64_t>{1}));
    svc->Shutdown();
    EXPECT_TRUE(svc->tunnelManager().Running().empty());
    EXPECT_EQ(svc->loadState().ActiveTunnels, (std::vector<int64_t>{1}));
    std::lock_guard lk(mu);
    ASSERT_EQ(emitted.size(), 6u);
    EXPECT_EQ(emitted[0].first, kEventTunnelState);
    EXPECT_EQ(emitted[0].second.dump(), R"({"status":"starting","tunnelId":1})");
    EXPECT_EQ(emitted[1].second.dump(), R"({"status":"running","tunnelId":1})");
    int stopped = 0;
    for (const auto& [name, payload] : emitted) stopped += payload["status"] == "stopped";
    EXPECT_EQ(stopped, 2);
    EXPECT_TRUE(notified.empty());
}

TEST_F(TunnelEvents, FailuresAreNotifiedAndLeaveTheActiveList) {
    svc->addActiveTunnel(3);
    core::Signal exited;
    exited.fire();
    auto o = options(3);
    o.MserverStopped = exited;
    ASSERT_TRUE(svc->tunnelManager().Start(o));
    waitUntil([&] { return !notified.empty() && emitted.size() >= 4; });
    // The stop is emitted before the active list is rewritten.
    for (auto until = core::Clock::now() + 10s; core::Clock::now() < until && svc->loadState().ActiveTunnels->size();)
        std::this_thread::sleep_for(5ms);
    std::lock_guard lk(mu);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].first, "Připojení přerušeno");
    EXPECT_EQ(notified[0].second, "mServer byl ukončen — tunel byl deaktivován.");
    ASSERT_EQ(emitted.size(), 4u);
    EXPECT_EQ(emitted[2].second["message"], "mServer byl ukončen — tunel byl deaktivován.");
    EXPECT_EQ(svc->loadState().ActiveTunnels, std::vector<int64_t>{});
}

}  // namespace
}  // namespace saldex::app
