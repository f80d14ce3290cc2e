#pragma once

#include <string>

#include "core/error.h"

namespace saldex::platform {

// Opens the URL in the user's default web browser without waiting for it.
core::Result<void> openURL(const std::string& url);

}  // namespace saldex::platform
