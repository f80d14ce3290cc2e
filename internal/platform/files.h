#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace saldex::platform {

// Creates the folder and its missing parents with owner-only access (0700).
// A folder of ours that already exists with access for others is tightened to
// 0700; its parents are left as they are.
core::Result<void> makeDirsOwnerOnly(const std::filesystem::path& dir);

// Writes the file whole with owner-only access (0600), creating its folder
// (0700) when missing. The content goes to a temporary file beside it that
// replaces the target by rename, so a reader sees the old or the new file,
// never a torn one.
core::Result<void> writeFileOwnerOnly(const std::filesystem::path& file, std::string_view data);

// Removes what interrupted writes of the file (a killed process) left beside it: regular
// files with the name writeFileOwnerOnly gives its temporary file, nothing else. Only for
// a file that nobody writes meanwhile, as at a program's start.
void removeWriteLeftovers(const std::filesystem::path& file);

// A regular file open for reading. Opening never blocks, so a FIFO planted in
// a file's place cannot hold us up, and anything but a regular file (FIFO,
// device, folder, socket) is refused with its path named. A link to a regular
// file is followed.
class RegularFile {
public:
    static core::Result<RegularFile> open(const std::filesystem::path& file);
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    ~RegularFile();

    // Up to size bytes into buf; 0 at the end of the file.
    core::Result<std::size_t> read(char* buf, std::size_t size);
    const std::filesystem::path& path() const { return path_; }

private:
    RegularFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    void close();

    std::filesystem::path path_;
    std::intptr_t handle_;  // a descriptor, or a HANDLE on Windows
};

// The whole content of a regular file of at most maxBytes; a bigger one is refused.
core::Result<std::string> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes);

}  // namespace saldex::platform
