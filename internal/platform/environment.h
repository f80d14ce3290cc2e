#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace saldex::platform {

// The first call of every program's main. On Windows it limits the DLL search to
// System32, so that a DLL planted beside the program or in the working folder is never
// loaded, and reads the arguments from the wide command line: the narrow argv is in
// the ANSI code page and loses every character outside it. It also makes standard output
// and error take UTF-8 with "\n" line ends, and a console get its text as UTF-16 through
// std::cout and std::cerr. Returns the arguments (the program's name first) as UTF-8.
std::vector<std::string> startProgram(int argc, char** argv);

// An environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> getEnv(const std::string& name);
// Sets the variable to the UTF-8 value, or removes it for nullopt (on Windows an empty
// value removes it too: the C runtime keeps no empty variables).
void setEnv(const std::string& name, const std::optional<std::string>& value);

// Paths to and from UTF-8 text. Windows reads and writes a path's narrow string in the
// ANSI code page, so every path that meets text of ours goes through these two. Neither
// throws: text that is not valid UTF-8 is an error (on every system, so that the rule is
// one), naming the text with its invalid bytes as \xNN; callers add where it came from.
core::Result<std::filesystem::path> pathFromUtf8(std::string_view text);
// A name that no text can hold (on Windows an unpaired surrogate) comes out with U+FFFD.
std::string pathToUtf8(const std::filesystem::path& path);

}  // namespace saldex::platform
