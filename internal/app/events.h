#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace saldex::app {

inline constexpr const char* kEventAuthChanged = "auth:changed";
// The session's state (AuthStateVM) when the service's refusal of it begins or ends.
inline constexpr const char* kEventAuthState = "auth:state";
inline constexpr const char* kEventTunnelState = "tunnel:state";
inline constexpr const char* kEventNotice = "notice";

// A progress or side result for the user; kind is "success", "info" or "error".
struct NoticeEvent {
    std::string kind;
    std::string message;
};

inline void to_json(nlohmann::json& j, const NoticeEvent& n) {
    j = nlohmann::ordered_json{{"kind", n.kind}, {"message", n.message}};
}

}  // namespace saldex::app
