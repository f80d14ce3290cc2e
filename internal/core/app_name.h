#pragma once

namespace saldex::core {

// The name under which the agent keeps its folder, its keyring entries and its autostart
// value; stored data depends on it, so it never changes.
inline constexpr const char* kAppName = "SaldexAgent";
inline constexpr const wchar_t* kAppNameWide = L"SaldexAgent";

}  // namespace saldex::core
