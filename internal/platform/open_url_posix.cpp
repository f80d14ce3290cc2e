#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/open_url.h"

extern char** environ;

namespace saldex::platform {

core::Result<void> openURL(const std::string& url) {
    // An argument vector, never a shell: the URL cannot become a command.
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return core::fail("nelze spustit xdg-open: " + std::string(std::strerror(rc)));
    // xdg-open hands the URL to the browser and exits; reap it so no zombie stays.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return core::fail("xdg-open nedokázal otevřít prohlížeč (kód " +
                          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    }
    return {};
}

}  // namespace saldex::platform
