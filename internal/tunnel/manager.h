#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <asio/steady_timer.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/signal.h"
#include "frp/client.h"

namespace saldex::tunnel {

enum class Status { Stopped, Starting, Running, Error };
inline constexpr std::string_view StatusStopped = "stopped";
inline constexpr std::string_view StatusStarting = "starting";
inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusError = "error";
std::string_view toString(Status s);

struct State {
    std::int64_t tunnelId = 0;
    tunnel::Status status = tunnel::Status::Stopped;
    std::string message;  // left out of the JSON when empty
};
void to_json(nlohmann::json& j, const State& s);

using EventFunc = std::function<void(const State&)>;
// A held tunnel's client tried to reach frps (see frp::ClientOptions::onAttempt); on the io thread.
using AttemptFunc = std::function<void(std::int64_t tunnelId, const frp::Attempt&)>;
// Whether frps serves every proxy of a held tunnel's client (see frp::ClientOptions::onRegistered); on the io thread.
using RegisteredFunc = std::function<void(std::int64_t tunnelId, bool allRegistered)>;
// True when the tunnel's local end is healthy; ctx carries the time limit.
using HealthCheck = std::function<bool(const core::Context& ctx)>;

struct StartOptions {
    std::int64_t tunnelId = 0;
    std::string frpcToml;
    tunnel::HealthCheck healthCheck;  // absent: no health task
    std::optional<core::Signal> mserverStopped;  // absent: no exit-watch task
    // Above 0: every proxy forwards to this local port, whatever the document says (the
    // service cannot know a port it does not store).
    std::int64_t localPort = 0;
};

// Runs at most one tunnel client per tunnel ID and reports every change of state. The
// clients, the health-check tick and the exit watch live on the runtime's io thread; a
// health check and every report run on its worker pool. No thread of its own.
//
// The health checks of all tunnels share one tick, so that a machine in the tray wakes once
// a check interval however many tunnels it holds: each tick checks every tunnel held for at
// least half an interval (a new tunnel's first check comes after 0.5 to 1.5 intervals).
class Manager {
public:
    struct Options {
        // The user's configuration folder; tests point it elsewhere.
        std::filesystem::path configRoot;
        frp::ClientOptions client;
        std::chrono::steady_clock::duration checkTimeout = std::chrono::seconds(20);
        std::chrono::steady_clock::duration checkInterval = std::chrono::seconds(60);
        // Told only while the manager holds the tunnel; must return at once.
        AttemptFunc onAttempt;
        RegisteredFunc onRegistered;
    };

    // The runtime's threads call into the manager: stop the runtime before destroying it.
    explicit Manager(core::Runtime& rt, EventFunc onEvent = {});
    Manager(core::Runtime& rt, EventFunc onEvent, Options opt);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    core::Result<void> start(StartOptions o);
    void stop(std::int64_t id);
    void stopAll();
    std::vector<std::int64_t> running() const;
    bool isRunning(std::int64_t id) const;
    // What the held client of the tunnel knows (see frp::ClientStatus); nullopt when none is held.
    std::optional<frp::ClientStatus> clientStatus(std::int64_t id) const;

    core::Result<std::filesystem::path> writeConfig(std::int64_t id, std::string_view doc) const;
    std::filesystem::path configDir() const;
    core::Result<std::unique_ptr<frp::Client>> buildService(const std::filesystem::path& file,
                                                            std::int64_t localPort = 0,
                                                            frp::AttemptFunc onAttempt = {},
                                                            frp::RegisteredFunc onRegistered = {}) const;

private:
    struct Instance {
        std::int64_t id = 0;
        std::unique_ptr<frp::Client> svc;
        std::filesystem::path configPath;
        core::Context stopCheck = core::Context::withCancel(core::Context::background());  // cancelled by stop()
        HealthCheck check;
        std::chrono::steady_clock::time_point lastCheck{};  // io thread only: started or last checked
        std::atomic<bool> checking{false};                   // a check runs on the pool
        std::optional<core::Context::CancelHook> exitHook;  // under mu_
    };
    using InstancePtr = std::shared_ptr<Instance>;

    void emit(std::int64_t id, Status s, std::string message = {}) const;
    // Whether the held instance of id is still the one that held points to (under mu_).
    bool holds(std::int64_t id, const std::weak_ptr<Instance>& held) const;
    // Io thread: keeps the shared tick going while a held tunnel has a check.
    void armTick();
    // Io thread: hands the check of every tunnel that is due to the pool.
    void onTick();
    // Pool: runs the check within checkTimeout (stop() cancels it), then marks it done or fails.
    void runCheck(const InstancePtr& inst);
    // Pool: reports the failure and stops the tunnel, unless it was stopped meanwhile.
    void fail(const InstancePtr& inst, const std::string& message);
    // From any thread but the io thread: hands failing work to the pool (a full pool drops it).
    void failLater(const std::weak_ptr<Instance>& inst, std::string message);
    // Takes inst out of the held set; false when it is no longer held (stopped already).
    bool release(const InstancePtr& inst);
    void finish(const InstancePtr& inst);

    core::Runtime& rt_;
    Options opt_;
    EventFunc onEvent_;
    mutable std::mutex mu_;  // guards instances_, starting_ and the exit hooks only
    std::map<std::int64_t, InstancePtr> instances_;
    std::set<std::int64_t> starting_;
    asio::steady_timer tick_;  // io thread only
    bool ticking_ = false;     // io thread only
};

}  // namespace saldex::tunnel
