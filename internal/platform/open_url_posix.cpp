#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error_text.h"
#include "platform/open_url.h"
#include "platform/spawn_posix.h"

namespace saldex::platform {

namespace {

// xdg-open may wait for the browser it started; sign-in must not wait with it.
constexpr std::chrono::milliseconds kLauncherLimit{5000};

// Runs xdg-open on the target; what it would open names the failure ("prohlížeč").
core::Result<void> launch(asio::io_context& io, const std::string& target, std::chrono::milliseconds launcherLimit,
                          const char* what) {
    // An argument vector, never a shell: the target cannot become a command.
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(target.c_str()), nullptr};
    // Nothing of the launcher or the browser it starts may reach our stdout (the JSON lines
    // of the headless agent) or read our stdin.
    SpawnSetup s;
    s.nullStdio();
    pid_t pid = 0;
    int rc = s.spawn(&pid, prog.c_str(), argv, true);
    if (rc != 0) return core::fail("nelze spustit xdg-open: " + errnoText(rc));
    int pidfd = pidfdOpen(pid);
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int n = 0;
        while ((n = ::poll(&p, 1, static_cast<int>(launcherLimit.count()))) < 0 && errno == EINTR) {
        }
        if (n == 0) {
            // Left to hand the target over; io reaps it once it ends, so no zombie stays.
            watchExit(io, pid, pidfd);
            return {};
        }
        ::close(pidfd);
    }
    // It has ended (or the kernel cannot tell us when it does): its status says
    // whether the URL was handed over.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return core::fail(std::string("xdg-open nedokázal otevřít ") + what + " (kód " +
                          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    }
    return {};
}

}  // namespace

core::Result<void> openUrlWithin(asio::io_context& io, const std::string& url, std::chrono::milliseconds launcherLimit) {
    return launch(io, url, launcherLimit, "prohlížeč");
}

core::Result<void> openFolder(asio::io_context& io, const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return core::fail("složka neexistuje");
    // An absolute path: a relative one starting with '-' would read as an option.
    return launch(io, std::filesystem::absolute(dir, ec).string(), kLauncherLimit, "správce souborů");
}

core::Result<void> openUrl(asio::io_context& io, const std::string& url) {
    return openUrlWithin(io, url, kLauncherLimit);
}

}  // namespace saldex::platform
