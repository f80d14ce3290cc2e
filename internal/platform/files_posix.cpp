#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/error_text.h"
#include "platform/files.h"

namespace saldex::platform {

namespace fs = std::filesystem;

namespace {
core::Error sysError(const std::string& what, int err) {
    return core::Error(what + ": " + errnoText(err));
}

core::Result<void> makeDirs(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto r = makeDirs(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return core::fail(sysError("mkdir " + dir.string(), errno));
    }
    return {};
}

}  // namespace

core::Result<void> makeDirsOwnerOnly(const fs::path& dir) {
    if (auto r = makeDirs(dir); !r) return r;
    // A folder made earlier by someone with a looser umask. Only a folder of
    // ours is tightened, never a shared one such as /tmp (sticky).
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return {};
    if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0 || (st.st_mode & 077) == 0) return {};
    if (::chmod(dir.c_str(), 0700) != 0) return core::fail(sysError("chmod " + dir.string(), errno));
    return {};
}

core::Result<void> writeFileOwnerOnly(const fs::path& file, std::string_view data) {
    if (auto r = makeDirsOwnerOnly(file.parent_path()); !r) return r;
    std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());  // mkstemp creates with 0600
    if (fd < 0) return core::fail(sysError("create " + tmpl, errno));
    auto cleanup = [&](int err, const std::string& what) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return core::fail(sysError(what, err));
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
        return core::fail(sysError("close " + tmpl, err));
    }
    if (::rename(tmpl.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return core::fail(sysError("rename " + file.string(), err));
    }
    return {};
}

void removeWriteLeftovers(const fs::path& file) {
    // ".NAME.XXXXXX": mkstemp fills the six X with letters and digits.
    const std::string prefix = "." + file.filename().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0; })) {
            continue;
        }
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc) || it->is_symlink(typeEc)) continue;
        std::error_code removeEc;
        fs::remove(it->path(), removeEc);  // one that stays is tried again at the next start
    }
}

core::Result<RegularFile> RegularFile::open(const fs::path& file) {
    // O_NONBLOCK: opening a FIFO without a writer would wait for one.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return core::fail("soubor „" + file.string() + "\" nelze otevřít: " + errnoText(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return core::fail("soubor „" + file.string() + "\" nelze přečíst: " + errnoText(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return core::fail("„" + file.string() + "\" není běžný soubor");
    }
    return RegularFile(file, fd);
}

void RegularFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

core::Result<std::size_t> RegularFile::read(char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return core::fail("soubor „" + path_.string() + "\" nelze přečíst: " + errnoText(errno));
    }
}

}  // namespace saldex::platform
