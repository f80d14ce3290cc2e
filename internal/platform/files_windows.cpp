#include <windows.h>

#include <algorithm>
#include <fstream>

#include "platform/environment.h"
#include "platform/error_text.h"
#include "platform/files.h"

namespace saldex::platform {

namespace fs = std::filesystem;

namespace {
std::string lastError() { return "chyba " + std::to_string(GetLastError()); }
}  // namespace

// The roaming profile folder is already readable by its owner only, so no ACL is set here.
core::Result<void> makeDirsOwnerOnly(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail("mkdir " + pathToUtf8(dir) + ": " + errorText(ec));
    return {};
}

core::Result<void> writeFileOwnerOnly(const fs::path& file, std::string_view data) {
    if (auto r = makeDirsOwnerOnly(file.parent_path()); !r) return r;
    fs::path tmp = file;
    tmp += L".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return core::fail("create " + pathToUtf8(tmp));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) return core::fail("write " + pathToUtf8(tmp));
    }
    if (!MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(tmp.c_str());
        return core::fail("rename " + pathToUtf8(file) + " failed");
    }
    return {};
}


void removeWriteLeftovers(const fs::path& file) {
    fs::path tmp = file;
    tmp += L".tmp";
    // Only a regular file: not a folder, nor a link that would take its target along.
    DWORD attrs = GetFileAttributesW(tmp.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return;
    }
    DeleteFileW(tmp.c_str());  // one that stays is tried again at the next start
}

core::Result<RegularFile> RegularFile::open(const fs::path& file) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return core::fail("soubor „" + pathToUtf8(file) + "\" nelze otevřít: " + lastError());
    // A pipe or a device named in place of a file is not read.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(h);
        return core::fail("„" + pathToUtf8(file) + "\" není běžný soubor");
    }
    return RegularFile(file, reinterpret_cast<std::intptr_t>(h));
}

void RegularFile::close() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

core::Result<std::size_t> RegularFile::read(char* buf, std::size_t size) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, nullptr))
        return core::fail("soubor „" + pathToUtf8(path_) + "\" nelze přečíst: " + lastError());
    return static_cast<std::size_t>(got);
}

}  // namespace saldex::platform
