#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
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

}  // namespace saldex::shell
