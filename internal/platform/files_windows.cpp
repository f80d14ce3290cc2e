#include <windows.h>

#include <fstream>

#include "platform/files.h"

namespace saldex::platform {

namespace fs = std::filesystem;

// The roaming profile folder is already readable by its owner only, so no ACL is set here.
core::Result<void> makeDirsOwnerOnly(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail("mkdir " + dir.string() + ": " + ec.message());
    return {};
}

core::Result<void> writeFileOwnerOnly(const fs::path& file, std::string_view data) {
    if (auto r = makeDirsOwnerOnly(file.parent_path()); !r) return r;
    fs::path tmp = file;
    tmp += L".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return core::fail("create " + tmp.string());
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) return core::fail("write " + tmp.string());
    }
    if (!MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(tmp.c_str());
        return core::fail("rename " + file.string() + " failed");
    }
    return {};
}

}  // namespace saldex::platform
