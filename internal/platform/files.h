#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace saldex::platform {

// Creates the folder and its missing parents with owner-only access (0700).
core::Result<void> makeDirsOwnerOnly(const std::filesystem::path& dir);

// Writes the file whole with owner-only access (0600), creating its folder
// (0700) when missing. The content goes to a temporary file beside it that
// replaces the target by rename, so a reader sees the old or the new file,
// never a torn one.
core::Result<void> writeFileOwnerOnly(const std::filesystem::path& file, std::string_view data);

// Reads the whole file.
core::Result<std::string> readFile(const std::filesystem::path& file);

}  // namespace saldex::platform
