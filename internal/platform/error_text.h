#pragma once

#include <string>
#include <system_error>

namespace saldex::platform {

// A failure of the system in our own words, for texts a user reads: the common causes in
// Czech; any other by its number (on Windows, the system's own message, which comes in
// the user's language).
std::string errorText(const std::error_code& ec);
// errno values, as the POSIX calls leave them.
std::string errnoText(int err);

}  // namespace saldex::platform
