#pragma once

#include <string_view>

#include "core/error.h"

namespace saldex::api {

// Plain http would carry the password, the client secret and the tokens readable on
// the way, so it is allowed only to this machine (127.0.0.0/8, ::1, localhost, where
// the stand-ins run); every other host needs https. A URL that does not parse passes
// here: sending to it reports that.
core::Result<void> checkServiceUrl(std::string_view url);

}  // namespace saldex::api
