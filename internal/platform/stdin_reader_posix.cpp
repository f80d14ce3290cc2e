#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/stdin_reader.h"

namespace saldex::platform {

// stop() writes to a pipe that read() polls beside stdin.
struct StdinReader::State {
    int wake[2] = {-1, -1};
    std::atomic<bool> stopped{false};
};

StdinReader::StdinReader() : state_(std::make_unique<State>()) {
    if (pipe2(state_->wake, O_CLOEXEC) != 0) state_->wake[0] = state_->wake[1] = -1;
}

StdinReader::~StdinReader() {
    for (int fd : state_->wake) {
        if (fd >= 0) close(fd);
    }
}

std::optional<std::string> StdinReader::read() {
    // Without the pipe nothing could wake a blocked read; reading nothing is the safe side.
    if (state_->wake[0] < 0) return std::nullopt;
    char buf[65536];
    while (!state_->stopped.load()) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
}

bool StdinReader::stop() {
    if (state_->stopped.exchange(true) || state_->wake[1] < 0) return true;
    char one = 1;
    while (write(state_->wake[1], &one, 1) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace saldex::platform
