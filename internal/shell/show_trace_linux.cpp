#include "shell/show_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace saldex::shell {

void traceShowStep(const char* program, const char* step) {
    static const int fd = [] {
        const char* path = std::getenv("SALDEX_SHOW_TRACE");
        return path && *path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }();
    if (fd < 0) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::string line = std::to_string(now.tv_sec * 1'000'000LL + now.tv_nsec / 1000) + " " + program + " " + step + "\n";
    // One write per line: O_APPEND keeps the lines of several processes whole.
    (void)!write(fd, line.data(), line.size());
}

}  // namespace saldex::shell
