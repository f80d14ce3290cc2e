#pragma once

#include <string_view>

namespace saldex::frp {

// Process-wide logging of the tunnel client: console, errors only, no colours.
// Later calls change nothing.
void setupLogging();
// One error line on the console and in the agent's log file (when one is open). Callers
// never pass a token or key.
void logError(std::string_view text);

}  // namespace saldex::frp
