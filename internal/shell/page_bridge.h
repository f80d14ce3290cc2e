#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell.h"
#include "bridge/operations.h"

namespace saldex::shell {

// What a window shell and the page in its web view say to each other. The page posts
// {"id": n, "method": "…", "args": […]} as text; the shell answers and sends events by
// running window.__saldexBridge.resolve/reject/emit in the page.

// Runs one call the page posted on the operation table; the answer's script reaches run on
// the shell's thread. A message of another shape is ignored: only our page posts here.
void servePageCall(const bridge::Operations& ops, std::string_view message, std::weak_ptr<app::Shell> shell,
                   std::function<void(const std::string& script)> run);

// The script that hands an event to the page.
std::string eventScript(const std::string& name, const nlohmann::json& payload);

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
