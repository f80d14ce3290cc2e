#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace saldex::platform {

// The first call of every program's main. On Windows it limits the DLL search to
// System32, so that a DLL planted beside the program or in the working folder is never
// loaded, and reads the arguments from the wide command line: the narrow argv is in
// the ANSI code page and loses every character outside it. Returns the arguments
// (the program's name first) as UTF-8.
std::vector<std::string> startProgram(int argc, char** argv);

// An environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> getEnv(const std::string& name);
// Sets the variable to the UTF-8 value, or removes it for nullopt (on Windows an empty
// value removes it too: the C runtime keeps no empty variables).
void setEnv(const std::string& name, const std::optional<std::string>& value);

// Paths to and from UTF-8 text. Windows reads and writes a path's narrow string in the
// ANSI code page, so every path that meets text of ours goes through these two.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
inline std::string pathToUtf8(const std::filesystem::path& path) {
    std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace saldex::platform
