#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error_text.h"
#include "platform/open_url.h"
#include "platform/spawn_posix.h"

namespace saldex::platform {

namespace {

// xdg-open may wait for the browser it started; sign-in must not wait with it.
constexpr std::chrono::milliseconds kLauncherLimit{5000};

// Launchers that outlived their limit. Each gets a thread that reaps it when it
// ends, so no zombie stays; at exit the threads are told to stop and joined, and
// a launcher still running then is left to init.
class LauncherReaper {
public:
    LauncherReaper() {
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    }
    ~LauncherReaper() {
        if (stop_[1] >= 0) ::close(stop_[1]);  // wakes every waiter
        for (auto& t : threads_) t.join();
        if (stop_[0] >= 0) ::close(stop_[0]);
    }
    LauncherReaper(const LauncherReaper&) = delete;
    LauncherReaper& operator=(const LauncherReaper&) = delete;

    // Takes over the pidfd.
    void adopt(pid_t pid, int pidfd) {
        std::lock_guard lk(mu_);
        threads_.emplace_back([pid, pidfd, stop = stop_[0]] {
            pollfd fds[2] = {{pidfd, POLLIN, 0}, {stop, POLLIN, 0}};
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            if (fds[0].revents != 0) ::waitpid(pid, nullptr, 0);
            ::close(pidfd);
        });
    }

private:
    int stop_[2];
    std::mutex mu_;
    std::vector<std::thread> threads_;
};

LauncherReaper& reaper() {
    static LauncherReaper r;
    return r;
}

}  // namespace

namespace {

// Runs xdg-open on the target; what it would open names the failure ("prohlížeč").
core::Result<void> launch(const std::string& target, std::chrono::milliseconds launcherLimit, const char* what) {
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
    // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so the call is made directly.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int n = 0;
        while ((n = ::poll(&p, 1, static_cast<int>(launcherLimit.count()))) < 0 && errno == EINTR) {
        }
        if (n == 0) {
            reaper().adopt(pid, pidfd);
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

core::Result<void> openUrlWithin(const std::string& url, std::chrono::milliseconds launcherLimit) {
    return launch(url, launcherLimit, "prohlížeč");
}

core::Result<void> openFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return core::fail("složka neexistuje");
    // An absolute path: a relative one starting with '-' would read as an option.
    return launch(std::filesystem::absolute(dir, ec).string(), kLauncherLimit, "správce souborů");
}

core::Result<void> openUrl(const std::string& url) { return openUrlWithin(url, kLauncherLimit); }

}  // namespace saldex::platform
