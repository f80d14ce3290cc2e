#include <stdlib.h>

#include "platform/environment.h"

#include "core/strings.h"

namespace saldex::platform {

std::vector<std::string> startProgram(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

core::Result<std::filesystem::path> pathFromUtf8(std::string_view text) {
    if (!core::isValidUtf8(text)) {
        return core::fail("cesta „" + core::escapeInvalidUtf8(text) + "\" není platný text UTF-8");
    }
    return std::filesystem::path(std::string(text));
}

std::string pathToUtf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace saldex::platform
