#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace saldex::app {

inline constexpr const char* kEventAuthChanged = "auth:changed";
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
