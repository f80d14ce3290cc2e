#pragma once

#include <string>

namespace saldex::platform {

// The system and its version for a support report: "Linux 6.1.0-18-amd64 (x86_64)",
// "Windows 10.0.19045".
std::string systemName();

}  // namespace saldex::platform
