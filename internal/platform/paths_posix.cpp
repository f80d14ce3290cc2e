#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/error_text.h"
#include "platform/paths.h"

namespace saldex::platform {

namespace fs = std::filesystem;

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

core::Result<fs::path> userConfigDir() {
    // A relative value is invalid and ignored: it would put our files wherever
    // the working folder happens to be.
    if (fs::path xdg = env("XDG_CONFIG_HOME"); xdg.is_absolute()) return xdg;
    std::string home = env("HOME");
    if (home.empty()) return core::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return fs::path(home) / ".config";
}

fs::path tempDir() {
    std::string t = env("TMPDIR");
    return t.empty() ? fs::path("/tmp") : fs::path(t);
}

core::Result<fs::path> executablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return core::fail(errorText(ec));
    return p;
}

}  // namespace saldex::platform
