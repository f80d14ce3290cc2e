#include "platform/paths.h"

#include "platform/error_text.h"

namespace saldex::platform {

std::filesystem::path userConfigDirOrTemp() {
    auto dir = userConfigDir();
    return dir ? *dir : tempDir();
}

core::Result<std::filesystem::path> workingDir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return core::fail(errorText(ec));
    return p;
}

}  // namespace saldex::platform
