#pragma once
// The fixture of the tunnel manager's tests: frps over TLS, a manager on a runtime of its
// own and a record of every state it tells.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>

#include "core/runtime.h"
#include "standin/frp_server.h"
#include "testutil/temp_dir.h"
#include "tunnel/manager.h"

namespace saldex::tunnel::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Event {
    State state;
    bool runningDuringCallback;
};

// Records every state; the callback also asks the manager, which must not deadlock.
class Recorder {
public:
    EventFunc func(Manager** mgr) {
        return [this, mgr](const State& s) {
            bool held = (*mgr)->isRunning(s.tunnelId);
            std::lock_guard lock(mu_);
            events_.push_back({s, held});
            cv_.notify_all();
        };
    }
    // Records every attempt the manager forwards, with its tunnel's ID.
    AttemptFunc attemptFunc() {
        return [this](std::int64_t id, const frp::Attempt& a) {
            std::lock_guard lock(mu_);
            attempts_.emplace_back(id, a);
            cv_.notify_all();
        };
    }
    // Waits until some attempt of the tunnel satisfies match.
    bool waitAttempt(std::int64_t id, const std::function<bool(const frp::Attempt&)>& match,
                     std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& [of, a] : attempts_)
                if (of == id && match(a)) return true;
            return false;
        });
    }
    // Records every change of a tunnel's registered proxies the manager forwards.
    RegisteredFunc registeredFunc() {
        return [this](std::int64_t id, bool all) {
            std::lock_guard lock(mu_);
            registered_.emplace_back(id, all);
            cv_.notify_all();
        };
    }
    // Waits until the tunnel has been told n times; what it was told.
    std::vector<bool> waitRegistered(std::int64_t id, std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        std::vector<bool> out;
        cv_.wait_for(lock, limit, [&] {
            out.clear();
            for (const auto& [of, all] : registered_)
                if (of == id) out.push_back(all);
            return out.size() >= n;
        });
        return out;
    }
    std::size_t attemptCount() {
        std::lock_guard lock(mu_);
        return attempts_.size();
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    }
    std::vector<Event> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<std::string> statuses(std::int64_t id = -1) {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (id < 0 || e.state.tunnelId == id) out.emplace_back(toString(e.state.status));
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::pair<std::int64_t, frp::Attempt>> attempts_;
    std::vector<std::pair<std::int64_t, bool>> registered_;
};

inline StartOptions opts(std::int64_t id, std::string doc, HealthCheck check = {},
                         std::optional<core::Signal> stopped = {}) {
    StartOptions o;
    o.tunnelId = id;
    o.frpcToml = std::move(doc);
    o.healthCheck = std::move(check);
    o.mserverStopped = std::move(stopped);
    return o;
}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::FrpServerOptions o;
        o.token = "tok";
        o.tls = true;
        server_ = std::make_unique<standin::FrpServer>(o);
        ASSERT_GT(server_->start(), 0);
        makeManager(root_.path());
    }
    void TearDown() override {
        dropManager();
        server_.reset();
    }
    void dropManager() {
        rt_->stop();
        manager_.reset();
        rt_.reset();
    }
    void makeManager(const fs::path& root, std::chrono::steady_clock::duration checkInterval = 20ms) {
        Manager::Options opt;
        opt.configRoot = root;
        opt.checkInterval = checkInterval;
        opt.client.backoffBase = 20ms;
        opt.onAttempt = rec_.attemptFunc();
        opt.onRegistered = rec_.registeredFunc();
        rt_ = std::make_unique<core::Runtime>(2, 16);
        manager_ = std::make_unique<Manager>(*rt_, rec_.func(&raw_), opt);
        raw_ = manager_.get();
    }
    std::string doc(const std::string& token = "tok") const {
        return fmt::format("serverAddr = \"127.0.0.1\"\nserverPort = {}\nauth.token = \"{}\"\n[[proxies]]\nname = \"m\"\n"
                           "type = \"tcp\"\nlocalPort = 1\n",
                           server_->port(), token);
    }
    fs::path file(std::int64_t id) const { return root_ / "SaldexAgent" / "tunnels" / fmt::format("frpc-{}.toml", id); }
    // The document on disk, read through a stream that is closed again: on Windows a file
    // held open cannot be removed.
    std::string written(std::int64_t id) const {
        std::ifstream in(file(id), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    testutil::TempDir root_;
    std::unique_ptr<standin::FrpServer> server_;
    Recorder rec_;
    Manager* raw_ = nullptr;
    std::unique_ptr<core::Runtime> rt_;
    std::unique_ptr<Manager> manager_;
};

}  // namespace saldex::tunnel::testing
