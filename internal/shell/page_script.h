#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace saldex::shell {

// What a window shell and the page in its web view say to each other. The page posts
// {"id": n, "method": "…", "args": […]} as text; the shell answers and sends events by
// running window.__saldexBridge.resolve/reject/emit in the page.

// A value as JSON text (bytes that are no UTF-8 replaced), and as one line of the JSON lines
// that the agent and its window program exchange.
std::string jsonText(const nlohmann::json& value);
std::string jsonLine(const nlohmann::json& value);

// The scripts that answer the page's call id, and that hand it an event.
std::string resolveScript(long long id, const nlohmann::json& result);
std::string rejectScript(long long id, const std::string& error);
std::string eventScript(const std::string& name, const nlohmann::json& payload);
// The script for one line of the agent's JSON-lines answers and events ({"id","result"},
// {"id","error"}, {"event","payload"}); nothing for a line of another shape.
std::optional<std::string> scriptForLine(const nlohmann::json& line);

// Before its web view is let go, the page hands over what it shows (the tab, the scroll
// position, an open dialog); the next page starts from it. The script's value is JSON text.
inline constexpr const char* kSaveViewScript = "JSON.stringify(window.__saldexBridge?.saveView?.() ?? null)";
// The view state in the text the page handed over, as JSON text; nothing when the page had
// nothing to show (only an object replaces what an earlier page handed over).
std::optional<std::string> handedOverViewState(std::string_view text);
// The same from a web view that answers a script with its value as JSON (WebView2): the
// JSON string that holds the page's text.
std::optional<std::string> handedOverViewStateFromValue(std::string_view valueJson);
// The script, run before the page's own, that gives it the view state handed over.
std::string restoreViewStateScript(const std::string& state);

}  // namespace saldex::shell
