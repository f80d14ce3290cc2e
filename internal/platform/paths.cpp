#include "platform/paths.h"

namespace saldex::platform {

std::filesystem::path userConfigDirOrTemp() {
    auto dir = userConfigDir();
    return dir ? *dir : tempDir();
}

}  // namespace saldex::platform
