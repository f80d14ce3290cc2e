#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <functional>
#include <string>

namespace saldex::app {

// How a part of the agent tells the user interface: the shell's emit.
using Emit = std::function<void(const std::string& name, const nlohmann::json& payload)>;

inline constexpr const char* kEventAuthChanged = "auth:changed";
// The session's state (AuthStateVM) when the service's refusal of it begins or ends.
inline constexpr const char* kEventAuthState = "auth:state";
inline constexpr const char* kEventTunnelState = "tunnel:state";
inline constexpr const char* kEventNotice = "notice";
// A tunnel client's attempt to reach its frp server: failed (with why) or logged in.
inline constexpr const char* kEventTunnelAttempt = "tunnel:attempt";
// Whether the frp server now serves every proxy of a running tunnel: "Aktivní" on its card.
inline constexpr const char* kEventTunnelRegistered = "tunnel:registered";
// An mServer the agent started answers on its port, or will not (its process ended or it
// stayed silent until the start limit): the page reads POHODA again.
inline constexpr const char* kEventMserverStarted = "mserver:started";
// A self-check run: {runId, steps: [{id, group, title}]} first, then {runId, step} per finished step.
inline constexpr const char* kEventDiagnosticsStarted = "diagnostics:started";
inline constexpr const char* kEventDiagnosticsStep = "diagnostics:step";

// A progress or side result for the user; kind is "success", "info" or "error".
struct NoticeEvent {
    std::string kind;
    std::string message;
};

inline void to_json(nlohmann::json& j, const NoticeEvent& n) {
    j = nlohmann::ordered_json{{"kind", n.kind}, {"message", n.message}};
}

// The payload of "tunnel:attempt"; at is UTC in ISO 8601, message only when it failed.
struct TunnelAttemptEvent {
    int64_t tunnelId = 0;
    bool ok = false;
    std::string message;
    std::string at;
};

inline void to_json(nlohmann::json& j, const TunnelAttemptEvent& a) {
    j = nlohmann::ordered_json{{"tunnelId", a.tunnelId}, {"ok", a.ok}};
    if (!a.ok) j["message"] = a.message;
    j["at"] = a.at;
}

// The payload of "tunnel:registered".
struct TunnelRegisteredEvent {
    int64_t tunnelId = 0;
    bool registered = false;
};

inline void to_json(nlohmann::json& j, const TunnelRegisteredEvent& r) {
    j = nlohmann::ordered_json{{"tunnelId", r.tunnelId}, {"registered", r.registered}};
}

// The payload of "mserver:started"; message (why it does not run) only when it does not.
struct MserverStartedEvent {
    std::string name;
    bool running = false;
    std::string message;
};

inline void to_json(nlohmann::json& j, const MserverStartedEvent& m) {
    j = nlohmann::ordered_json{{"name", m.name}, {"running", m.running}};
    if (!m.running) j["message"] = m.message;
}

}  // namespace saldex::app
