#pragma once

#include <string_view>

namespace saldex::frp {

// Logging of the tunnel client, errors only, no colours: one error line on the console and in the agent's log file (when one is open). Callers
// never pass a token or key.
void logError(std::string_view text);

}  // namespace saldex::frp
