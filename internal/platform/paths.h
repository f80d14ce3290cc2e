#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace saldex::platform {

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config on Linux,
// the roaming application-data folder on Windows.
core::Result<std::filesystem::path> userConfigDir();

// The folder for temporary files; never fails.
std::filesystem::path tempDir();

// The user's configuration folder, or the temporary folder when that is unknown.
std::filesystem::path userConfigDirOrTemp();

core::Result<std::filesystem::path> executablePath();
core::Result<std::filesystem::path> workingDir();

}  // namespace saldex::platform
