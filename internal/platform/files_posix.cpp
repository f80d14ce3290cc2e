#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace saldex::platform {

namespace fs = std::filesystem;

namespace {
core::Error sysError(const std::string& what, int err) {
    return core::Error(what + ": " + std::strerror(err));
}
}  // namespace

core::Result<void> makeDirsOwnerOnly(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto r = makeDirsOwnerOnly(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(sysError("mkdir " + dir.string(), errno));
    }
    return {};
}

core::Result<void> writeFileOwnerOnly(const fs::path& file, std::string_view data) {
    if (auto r = makeDirsOwnerOnly(file.parent_path()); !r) return r;
    std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());  // mkstemp creates with 0600
    if (fd < 0) return std::unexpected(sysError("create " + tmpl, errno));
    auto cleanup = [&](int err, const std::string& what) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return std::unexpected(sysError(what, err));
    };
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cleanup(errno, "write " + tmpl);
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return cleanup(errno, "fsync " + tmpl);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return std::unexpected(sysError("close " + tmpl, err));
    }
    if (::rename(tmpl.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return std::unexpected(sysError("rename " + file.string(), err));
    }
    return {};
}

}  // namespace saldex::platform
