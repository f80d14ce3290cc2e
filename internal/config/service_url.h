#pragma once

// Rules for the service's URL that guard the user's secrets on the way.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace saldex::config {

// Plain http would carry the password, the client secret and the tokens readable on
// the way, so it is allowed only to this machine (127.0.0.0/8, ::1, localhost, where
// the stand-ins run); every other host needs https. A URL that does not parse passes
// here: sending to it reports that.
core::Result<void> checkServiceURL(std::string_view url);

// "scheme://host:port" of a URL, lower case, with the scheme's default port when it
// names none; nullopt when the URL does not parse.
std::optional<std::string> originOf(std::string_view url);

}  // namespace saldex::config
