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
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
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
    std::int64_t TunnelID = 0;
    tunnel::Status Status = tunnel::Status::Stopped;
    std::string Message;  // left out of the JSON when empty
};
void to_json(nlohmann::json& j, const State& s);

using EventFunc = std::function<void(const State&)>;
// True when the tunnel's local end is healthy; ctx carries the time limit.
using HealthCheck = std::function<bool(const core::Context& ctx)>;

struct StartOptions {
    std::int64_t TunnelID = 0;
    std::string FrpcTOML;
    tunnel::HealthCheck HealthCheck;  // absent: no health task
    std::chrono::steady_clock::duration CheckInterval{};  // 0 or less: 60 s
    std::optional<core::Signal> MserverStopped;  // absent: no exit-watch task
    // Above 0: every proxy forwards to this local port, whatever the document says (the
    // service cannot know a port it does not store).
    std::int64_t LocalPort = 0;
};

// Runs at most one tunnel client per tunnel ID and reports every change of state.
class Manager {
public:
    struct Options {
        // The user's configuration folder; tests point it elsewhere.
        std::filesystem::path configRoot;
        frp::ClientOptions client;
        std::chrono::steady_clock::duration checkTimeout = std::chrono::seconds(20);
        std::chrono::steady_clock::duration defaultCheckInterval = std::chrono::seconds(60);
    };

    explicit Manager(EventFunc onEvent = {});
    Manager(EventFunc onEvent, Options opt);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    core::Result<void> Start(StartOptions o);
    void Stop(std::int64_t id);
    void StopAll();
    std::vector<std::int64_t> Running() const;
    bool IsRunning(std::int64_t id) const;

    core::Result<std::filesystem::path> writeConfig(std::int64_t id, std::string_view doc) const;
    std::filesystem::path configDir() const;
    core::Result<std::unique_ptr<frp::Client>> buildService(const std::filesystem::path& file,
                                                            std::int64_t localPort = 0) const;

private:
    struct Instance {
        std::shared_ptr<frp::Client> svc;
        core::Context runCtx = core::Context::background();
        std::filesystem::path configPath;
        core::Context stopCheck = core::Context::background();  // cancelled by Stop
        // What the watcher looks after; nextCheck is touched by the watcher thread only.
        HealthCheck check;
        std::chrono::steady_clock::duration interval{};
        std::chrono::steady_clock::time_point nextCheck{};
        std::optional<core::Signal> mserverStopped;
    };
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void emit(std::int64_t id, Status s, std::string message = {}) const;
    void spawn(std::function<void()> body);
    // One thread watches every held tunnel: runs health checks when due and notices exit
    // signals, sleeping in between without waking.
    void watchLoop();
    void watchTunnel(std::int64_t id, Instance& inst, std::chrono::steady_clock::time_point now);
    void watchersChanged();

    Options opt_;
    EventFunc onEvent_;
    mutable std::mutex mu_;  // guards instances_ and starting_ only
    std::map<std::int64_t, std::shared_ptr<Instance>> instances_;
    std::set<std::int64_t> starting_;
    std::mutex tasksMu_;
    std::vector<Task> tasks_;
    // Changed (under the context tree's lock) whenever the set of watched tunnels changes.
    std::atomic<std::uint64_t> watchChanges_{0};
    core::Context watcherStop_ = core::Context::withCancel(core::Context::background());
    std::thread watcher_;
};

}  // namespace saldex::tunnel
