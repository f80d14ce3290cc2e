#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "testutil/eventually.h"
#include "testutil/threads.h"
#include "tunnel/testing_support.h"

namespace saldex::tunnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ManagerTest;
using testing::opts;

TEST_F(ManagerTest, StartWritesTheDocumentAndStopRemovesIt) {
    ASSERT_TRUE(manager_->start(opts(42, doc())));
    ASSERT_TRUE(rec_.waitCount(2));
    EXPECT_EQ(rec_.statuses(), (std::vector<std::string>{"starting", "running"}));
    auto ev = rec_.events();
    EXPECT_FALSE(ev[0].runningDuringCallback);
    EXPECT_TRUE(ev[1].runningDuringCallback);
    EXPECT_TRUE(manager_->isRunning(42));
    EXPECT_EQ(manager_->running(), std::vector<std::int64_t>{42});

    EXPECT_EQ(written(42), doc());
    EXPECT_GT(server_->waitProxy("m", 5s), 0);

    // A second start() of a held ID changes nothing.
    ASSERT_TRUE(manager_->start(opts(42, "other")));
    EXPECT_EQ(written(42), doc());

    manager_->stop(42);
    manager_->stop(42);  // not held any more: nothing
    EXPECT_EQ(rec_.statuses(), (std::vector<std::string>{"starting", "running", "stopped"}));
    EXPECT_FALSE(rec_.events()[2].runningDuringCallback);
    EXPECT_FALSE(fs::exists(file(42)));
    EXPECT_FALSE(manager_->isRunning(42));
    nlohmann::json j = rec_.events()[2].state;
    EXPECT_EQ(j.dump(), R"({"status":"stopped","tunnelId":42})");
}

TEST_F(ManagerTest, FailedStartsLeaveNothingBehind) {
    auto r = manager_->start(opts(1, "serverPort = \"nope\"\n"));
    ASSERT_FALSE(r);
    auto ev = rec_.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].state.status, Status::Error);
    EXPECT_EQ(ev[1].state.message, "Neplatná konfigurace tunelu: " + r.error().text());
    EXPECT_EQ(r.error().text(), "klíč „serverPort\": očekáváno celé číslo");
    EXPECT_FALSE(fs::exists(file(1)));
    EXPECT_FALSE(manager_->isRunning(1));

    // The documents' folder cannot be created: a file stands where it should be.
    fs::remove_all(root_ / "SaldexAgent");
    std::ofstream(root_ / "SaldexAgent") << "in the way";
    ASSERT_TRUE(fs::is_regular_file(root_ / "SaldexAgent"));
    auto w = manager_->start(opts(2, doc()));
    ASSERT_FALSE(w);
    EXPECT_EQ(rec_.statuses(2), (std::vector<std::string>{"starting", "error"}));
    EXPECT_EQ(rec_.events().back().state.message, "Nelze uložit konfiguraci tunelu: " + w.error().text());
    EXPECT_TRUE(manager_->running().empty());
}

TEST_F(ManagerTest, FailuresOfAHeldTunnel) {
    struct Case {
        const char* name;
        std::function<StartOptions(std::int64_t)> options;
        std::string message;  // prefix
    };
    core::Signal exited;
    exited.fire();
    std::atomic<bool> checkHadDeadline{false};
    const Case cases[] = {
        {"first login fails", [&](std::int64_t id) { return opts(id, doc("wrong")); },
         "Tunel selhal: přihlášení k frp serveru selhalo: token in login doesn't match token from configuration "
         "(loginFailExit je zapnuté, další pokusy se nedělají)"},
        {"mServer already ended",
         [&](std::int64_t id) { return opts(id, doc(), {}, exited); },
         "mServer byl ukončen — tunel byl deaktivován."},
        {"health check fails after one interval",
         [&](std::int64_t id) {
             return opts(
                 id, doc(),
                 [&](const core::Context& ctx) {
                     checkHadDeadline = ctx.deadline().has_value() && !ctx.done();
                     return false;
                 });
         },
         "mServer přestal odpovídat — tunel byl deaktivován."},
    };
    std::int64_t id = 100;
    for (const auto& c : cases) {
        ++id;
        ASSERT_TRUE(manager_->start(c.options(id))) << c.name;
        for (int i = 0; i < 100 && rec_.statuses(id).size() < 4; ++i) rec_.waitCount(rec_.events().size() + 1, 5s);
        EXPECT_EQ(rec_.statuses(id), (std::vector<std::string>{"starting", "running", "error", "stopped"})) << c.name;
        for (const auto& e : rec_.events()) {
            if (e.state.tunnelId == id && e.state.status == Status::Error) {
                EXPECT_EQ(e.state.message, c.message) << c.name;
            }
        }
        EXPECT_FALSE(manager_->isRunning(id)) << c.name;
        EXPECT_FALSE(fs::exists(file(id))) << c.name;
    }
    EXPECT_TRUE(checkHadDeadline);
}

// With loginFailExit off a refused login keeps the tunnel held and "running": each attempt
// reaches the owner with the tunnel's ID, until a login succeeds; none once it is stopped.
TEST_F(ManagerTest, AttemptsOfAHeldTunnelAreForwardedUntilItStops) {
    server_->refuseLogins("token in login doesn't match token from configuration");
    ASSERT_TRUE(manager_->start(opts(8, "loginFailExit = false\n" + doc())));
    const std::string refused = "frp server odmítl přihlášení: token in login doesn't match token from configuration";
    ASSERT_TRUE(rec_.waitAttempt(8, [&](const frp::Attempt& a) { return !a.ok && a.reason == refused; }));
    EXPECT_EQ(rec_.statuses(8), (std::vector<std::string>{"starting", "running"}));
    EXPECT_TRUE(manager_->isRunning(8));

    server_->refuseLogins("");
    ASSERT_TRUE(rec_.waitAttempt(8, [](const frp::Attempt& a) { return a.ok && a.reason.empty(); }));
    EXPECT_GT(server_->waitProxy("m", 5s), 0);

    server_->refuseLogins("stopped soon");
    server_->dropSessions();
    ASSERT_TRUE(rec_.waitAttempt(8, [](const frp::Attempt& a) { return a.reason == "frp server odmítl přihlášení: stopped soon"; }));
    manager_->stop(8);
    const std::size_t told = rec_.attemptCount();
    // The client retried within tens of milliseconds: a report after the stop would show here.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(rec_.attemptCount(), told);
    EXPECT_EQ(rec_.statuses(8), (std::vector<std::string>{"starting", "running", "stopped"}));
}

// What the held client knows, and whether frps serves its proxies, reach the owner by the
// tunnel's ID; a tunnel not held has no status.
TEST_F(ManagerTest, ClientStatusAndRegistrationOfAHeldTunnel) {
    EXPECT_FALSE(manager_->clientStatus(9));
    ASSERT_TRUE(manager_->start(opts(9, "loginFailExit = false\n" + doc())));
    EXPECT_EQ(rec_.waitRegistered(9, 1), std::vector<bool>{true});
    auto st = manager_->clientStatus(9);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->connected);
    EXPECT_TRUE(st->connectedSince);
    ASSERT_EQ(st->proxies.size(), 1u);
    EXPECT_EQ(st->proxies[0].name, "m");
    EXPECT_TRUE(st->proxies[0].registered);
    EXPECT_FALSE(manager_->clientStatus(10));

    // A new session whose proxy frps refuses: told once as gone, the refusal in the status.
    server_->refuseProxy("m", "port 7001 is reserved");
    server_->dropSessions();
    EXPECT_EQ(rec_.waitRegistered(9, 2), (std::vector<bool>{true, false}));
    ASSERT_TRUE(testutil::eventually([&] {
        auto s = manager_->clientStatus(9);
        return s && !s->proxies.empty() && !s->proxies[0].error.empty();
    }));
    st = manager_->clientStatus(9);
    EXPECT_EQ(st->proxies[0].error, "frp server odmítl proxy: port 7001 is reserved");
    EXPECT_FALSE(st->proxies[0].registered);
    EXPECT_TRUE(st->connected);
    EXPECT_EQ(rec_.waitRegistered(9, 2, 0ms).size(), 2u);

    manager_->stop(9);
    EXPECT_FALSE(manager_->clientStatus(9));
}

TEST_F(ManagerTest, HealthyChecksKeepTheTunnelAndStopEndsThem) {
    std::atomic<int> checks{0};
    core::Signal thirdCheck;
    ASSERT_TRUE(manager_->start(opts(
        5, doc(),
        [&](const core::Context&) {
            if (++checks == 3) thirdCheck.fire();
            return true;
        })));
    ASSERT_TRUE(thirdCheck.wait(core::Context::withTimeout(core::Context::background(), 5s)));
    EXPECT_TRUE(manager_->isRunning(5));
    manager_->stop(5);
    EXPECT_EQ(rec_.statuses(5), (std::vector<std::string>{"starting", "running", "stopped"}));
}

// A laptop in the tray wakes once a check interval, not once per tunnel: tunnels started
// between two ticks are checked together at the tick, round after round.
TEST_F(ManagerTest, ChecksOfAllTunnelsShareOneTick) {
    constexpr auto kInterval = 1s;
    dropManager();
    makeManager(root_.path(), kInterval);
    std::mutex mu;
    std::map<std::int64_t, std::vector<std::chrono::steady_clock::time_point>> checkedAt;
    auto startTunnel = [&](std::int64_t id) {
        std::string d = doc();
        d.replace(d.find("name = \"m\""), 10, fmt::format("name = \"m{}\"", id));
        return manager_->start(opts(id, d, [&, id](const core::Context&) {
            std::lock_guard lock(mu);
            checkedAt[id].push_back(std::chrono::steady_clock::now());
            return true;
        }));
    };
    // Each held for at least half an interval by the first tick, which comes an interval after the first start.
    ASSERT_TRUE(startTunnel(1));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(startTunnel(2));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(startTunnel(3));
    auto rounds = [&] {
        std::lock_guard lock(mu);
        std::size_t fewest = SIZE_MAX;
        for (std::int64_t id : {1, 2, 3}) fewest = std::min(fewest, checkedAt[id].size());
        return fewest;
    };
    ASSERT_TRUE(testutil::eventually([&] { return rounds() >= 2; }, 10s));
    manager_->stopAll();
    std::lock_guard lock(mu);
    for (std::size_t round = 0; round < 2; ++round) {
        auto [first, last] = std::minmax({checkedAt[1][round], checkedAt[2][round], checkedAt[3][round]});
        // On timers of their own the three would be 300 ms apart.
        EXPECT_LT(last - first, 150ms) << "round " << round + 1;
    }
}

TEST_F(ManagerTest, StopWhileLoggingInReportsOnlyStopped) {
    server_->stall(true);
    ASSERT_TRUE(manager_->start(opts(9, doc())));
    manager_->stop(9);
    EXPECT_EQ(rec_.statuses(9), (std::vector<std::string>{"starting", "running", "stopped"}));
}

TEST_F(ManagerTest, TunnelsShareTheRuntimesThreads) {
    // Logged in, checked and exit-watched tunnels start no thread of their own. Counted
    // once the first is in: on Windows Asio gives an io_context a timer thread at its first wait.
    core::Signal exited;
    auto startTunnel = [&](std::int64_t id) {
        std::string d = doc();
        d.replace(d.find("name = \"m\""), 10, fmt::format("name = \"m{}\"", id));
        return manager_->start(opts(id, d, [](const core::Context&) { return true; }, exited));
    };
    ASSERT_TRUE(startTunnel(1));
    ASSERT_TRUE(server_->waitLogins(1, 5s));
    const std::size_t before = testutil::threadCount();
    for (std::int64_t id = 2; id <= 5; ++id) ASSERT_TRUE(startTunnel(id));
    ASSERT_TRUE(server_->waitLogins(5, 5s));
    EXPECT_EQ(testutil::threadCount(), before);
    // An exit that comes later ends every tunnel that watched it.
    exited.fire();
    // A tunnel leaves running() before its "stopped" is told, so the events are waited for.
    auto stopped = [&] {
        int n = 0;
        for (const auto& e : rec_.events()) n += e.state.status == Status::Stopped;
        return n;
    };
    for (int i = 0; i < 100 && stopped() < 5; ++i) rec_.waitCount(rec_.events().size() + 1, 5s);
    EXPECT_TRUE(manager_->running().empty());
    EXPECT_EQ(rec_.statuses(3), (std::vector<std::string>{"starting", "running", "error", "stopped"}));
}

TEST_F(ManagerTest, StopAllStopsThree) {
    for (std::int64_t id : {1, 2, 3}) {
        std::string d = doc();
        d.replace(d.find("name = \"m\""), 10, fmt::format("name = \"m{}\"", id));
        ASSERT_TRUE(manager_->start(opts(id, d)));
    }
    EXPECT_EQ(manager_->running().size(), 3u);
    manager_->stopAll();
    EXPECT_TRUE(manager_->running().empty());
    int stopped = 0;
    for (const auto& e : rec_.events()) stopped += e.state.status == Status::Stopped;
    EXPECT_EQ(stopped, 3);
}

TEST_F(ManagerTest, OverlappingStartsHoldOneClient) {
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i)
        starters.emplace_back([&, i] { EXPECT_TRUE(manager_->start(opts(7, doc() + fmt::format("# {}\n", i)))); });
    for (auto& t : starters) t.join();
    auto st = rec_.statuses(7);
    ASSERT_GE(st.size(), 2u);
    // However the calls interleave, one start() did the work.
    EXPECT_EQ(std::count(st.begin(), st.end(), "starting"), 1);
    EXPECT_EQ(std::count(st.begin(), st.end(), "running"), 1);
    EXPECT_EQ(manager_->running(), std::vector<std::int64_t>{7});
    ASSERT_TRUE(server_->waitLogins(1, 5s));
    manager_->stop(7);
    EXPECT_FALSE(fs::exists(file(7)));
}

}  // namespace
}  // namespace saldex::tunnel
