#pragma once

// A service stand-in, a POHODA installation of the Pohoda.exe stand-in and simulated
// mServers on 127.0.0.1, and a Service configured with them: what the app tests run against.

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/events.h"
#include "app/service.h"
#include "app/testing_internals.h"
#include "app/testing_shell.h"
#include "secrets/memory_store.h"
#include "standin/pohoda_standin.h"
#include "standin/service_standin.h"
#include "testutil/ports.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testutil::freePort;

// Ends a simulated mServer as closing it in POHODA does.
inline void stopMserver(int port) {
    httplib::Client cli("127.0.0.1", port);
    (void)cli.Post("/_standin/stop");  // callers wait for the exit, so a stop that failed shows there
}

inline Context ctx30() { return Context::withTimeout(Context::background(), 30s); }

// A unit of the POHODA fixture with the mServer account admin / heslo.
inline json unit(const std::string& name, const std::string& ico, int port, bool running) {
    return {{"name", name}, {"ico", ico}, {"year", "2025"}, {"port", port}, {"running", running},
            {"user", "admin"},   {"password", "heslo"}};
}

// A service stand-in, a POHODA installation of the Pohoda.exe stand-in, and a
// Service configured with it; its events and notifications are collected.
struct Env {
    Env(json pohodaFixture, json rest, bool configure = true, tunnel::Manager::Options tunnels = {})
        : standin(json{{"rest", std::move(rest)}}) {
        EXPECT_GT(standin.start(0), 0);
        env.set("TMPDIR", tmp.path().string());
        env.set("AppData", (tmp / "appdata").string());
        exe = standin::installPohodaStandin(SALDEX_POHODA_STANDIN, tmp / "POHODA", pohodaFixture);
        if (tunnels.configRoot.empty()) tunnels.configRoot = tmp / "config";
        tunnelOptions = std::move(tunnels);
        cfg = std::make_shared<config::Config>();
        if (configure) cfg->pohodaExe = exe.string();
        service = makeService();
    }
    // A Service as the agent builds it at start, on this environment's state file.
    std::shared_ptr<Service> makeService() {
        auto client = api::Client::create(standin.url() + "/api/v1",
                                       [](const Context&) -> Result<std::string> { return std::string("tok"); });
        auto s = Service::create(cfg, Service::Deps{std::make_shared<secrets::MemoryStore>(), tmp / "state.json", client,
                                                 tunnelOptions});
        shell = std::make_shared<TestShell>();
        shell->onEmit = [this](const std::string& name, const json& payload) {
            std::lock_guard lk(mu);
            if (name == kEventNotice) {
                notices.push_back(payload.at("kind").get<std::string>() + ": " + payload.at("message").get<std::string>());
            } else {
                events.emplace_back(name, payload);
            }
            cv.notify_all();
        };
        shell->onNotify = [this](const std::string& title, const std::string& body) {
            std::lock_guard lk(mu);
            notified.emplace_back(title, body);
            cv.notify_all();
        };
        s->setShell(shell);
        ServiceInternals::mservers(*s).setWaits({10s, 50ms});
        return s;
    }
    // The agent ends as at a quit and starts again; what was collected is forgotten.
    void restart() {
        service->shutdown();
        service.reset();
        {
            std::lock_guard lk(mu);
            notices.clear();
            events.clear();
            notified.clear();
        }
        service = makeService();
    }
    ~Env() {
        // Its last events reach members that are gone once the Service outlives this body.
        if (service) service->shutdown();
        for (int p : started) stopMserver(p);
    }
    // What the agent asked Pohoda.exe, without the temporary file names.
    std::vector<std::string> pohodaCalls() const {
        std::vector<std::string> out;
        std::ifstream in(exe.parent_path() / "calls.log");
        for (std::string line; std::getline(in, line);) {
            out.push_back(line.rfind("/http list:xml ", 0) == 0 ? "/http list:xml" : line);
        }
        return out;
    }
    std::vector<std::string> takeNotices() {
        std::lock_guard lk(mu);
        return std::exchange(notices, {});
    }
    // Waits (at most 20 s) until done holds for what was collected; false when it never did.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 20s, done);
    }
    // The "tunnel:state" statuses of one tunnel so far, in order.
    std::vector<std::string> statesOf(int64_t id) {
        std::lock_guard lk(mu);
        return statesLocked(id);
    }
    // The same, for a waitFor condition (which runs under mu).
    std::vector<std::string> statesLocked(int64_t id) const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events)
            if (name == kEventTunnelState && payload.at("tunnelId") == id) out.push_back(payload.at("status"));
        return out;
    }
    size_t requestsTo(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : standin.requests()) n += r.path == path;
        return n;
    }
    testutil::TempDir tmp;
    testutil::ScopedEnv env;
    standin::ServiceStandin standin;
    fs::path exe;
    std::shared_ptr<config::Config> cfg;
    tunnel::Manager::Options tunnelOptions;
    std::shared_ptr<TestShell> shell;
    std::shared_ptr<Service> service;
    std::vector<int> started;  // mServer ports to stop at the end
    std::mutex mu;  // guards what follows
    std::condition_variable cv;
    std::vector<std::string> notices;
    std::vector<std::pair<std::string, json>> events;  // all but notices
    std::vector<std::pair<std::string, std::string>> notified;
};


}  // namespace saldex::app
