#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace asio {
class io_context;
}

namespace saldex::platform {

// The launcher (xdg-open) that opens a URL or a folder may outlive the call: it is then
// watched on io, which reaps it once it ends. Windows' shell leaves no process of ours, so
// io is not needed there.

// Opens the URL in the user's default web browser without waiting for it.
core::Result<void> openUrl(asio::io_context& io, const std::string& url);

// Opens the folder in the system's file manager without waiting for it.
core::Result<void> openFolder(asio::io_context& io, const std::filesystem::path& dir);

#ifndef _WIN32
// openURL with the time that the launcher (xdg-open) gets to report a failure.
// A launcher still running after it is left to hand the URL over, as if it had
// succeeded, and is reaped once it ends.
core::Result<void> openUrlWithin(asio::io_context& io, const std::string& url, std::chrono::milliseconds launcherLimit);
#endif

}  // namespace saldex::platform
