#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>

#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/spawn_posix.h"

namespace saldex::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kOutputCap = 1 << 20;

std::vector<char*> argvOf(const fs::path& program, const std::vector<std::string>& args, std::string& prog) {
    prog = program.string();
    std::vector<char*> argv;
    argv.push_back(prog.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

core::Error startError(const fs::path& program, int err) {
    return core::Error("program „" + program.string() + "\" nelze spustit: " + errnoText(err));
}

core::Error statusError(int status) {
    if (WIFEXITED(status)) return core::Error("program skončil s kódem " + std::to_string(WEXITSTATUS(status)));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        return core::Error("program byl ukončen signálem " + (abbrev ? "SIG" + std::string(abbrev) : std::to_string(sig)));
    }
    return core::Error("program skončil se stavem " + std::to_string(status));
}

// Milliseconds for poll until the context's deadline, rounded up so that the deadline has
// passed when poll returns; -1 without one.
int pollTimeout(const core::Context& ctx) {
    auto left = ctx.remaining();
    if (!left) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// glibc 2.36 declares no C linkage for its pidfd_open.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

core::Signal watchExit(asio::io_context& io, pid_t pid, int pidfd) {
    core::Signal exited;
    // The pidfd turns readable when the process ends; the handler owns the descriptor, so an
    // io destroyed with the handler pending closes it.
    auto watch = std::make_shared<asio::posix::stream_descriptor>(io, pidfd);
    watch->async_wait(asio::posix::stream_descriptor::wait_read, [watch, pid, exited](const asio::error_code& ec) {
        if (ec) return;
        ::waitpid(pid, nullptr, WNOHANG);
        exited.fire();
    });
    return exited;
}

RunOutput runCollect(const core::Context& ctx, const fs::path& program, const std::vector<std::string>& args) {
    return runCollect(ctx, program, args, RunFeed{});
}

RunOutput runCollect(const core::Context& ctx, const fs::path& program, const std::vector<std::string>& args,
                     const RunFeed& feed) {
    if (auto e = ctx.err()) return RunOutput{"", *e};
    RunOutput out;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.error = startError(program, errno);
        return out;
    }
    // The input goes over a socket rather than a pipe: a child gone before reading it all
    // fails our send instead of raising SIGPIPE, which only the desktop agent ignores.
    int in[2] = {-1, -1};
    if (!feed.input.empty() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        out.error = startError(program, err);
        return out;
    }
    Fd input(in[0]);
    // Its own process group, so that ending it also ends whatever it started.
    SpawnSetup s(POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&s.attr, 0);
    if (in[1] >= 0) {
        posix_spawn_file_actions_adddup2(&s.actions, in[1], 0);
    } else {
        posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&s.actions, fds[1], 1);
    if (feed.errorsInOutput) posix_spawn_file_actions_adddup2(&s.actions, fds[1], 2);
    std::string prog;
    auto argv = argvOf(program, args, prog);
    pid_t pid = 0;
    int rc = s.spawn(&pid, prog.c_str(), argv.data());
    ::close(fds[1]);
    if (in[1] >= 0) ::close(in[1]);
    if (rc != 0) {
        ::close(fds[0]);
        out.error = startError(program, rc);
        return out;
    }

    std::optional<core::Error> ended;  // the context's reason once we killed the child
    auto killGroup = [&] {
        if (ended) return;
        ended = ctx.err();
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    };

    // One poll waits for output, the child's end and the context together: a cancel writes
    // to wake, the deadline is poll's timeout.
    Fd output(fds[0]);
    Fd child(pidfdOpen(pid));
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (child.get() < 0 || wake.get() < 0) {
        out.error = core::Error("na program nelze čekat: " + errnoText(errno));
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return out;
    }
    {
        auto hook = ctx.onCancel([fd = wake.get()] {
            std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);  // fails only with the counter full: awake anyway
        });
        char buf[16384];
        bool open = true, running = true, writing = input.get() >= 0;
        size_t sent = 0;
        while (open || running) {
            if (ctx.done()) {
                killGroup();
                break;
            }
            pollfd p[] = {{wake.get(), POLLIN, 0}, {running ? child.get() : -1, POLLIN, 0},
                          {open ? output.get() : -1, POLLIN, 0}, {writing ? input.get() : -1, POLLOUT, 0}};
            int n = ::poll(p, 4, pollTimeout(ctx));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                killGroup();
                break;
            }
            if (p[1].revents != 0) running = false;
            if (p[3].revents != 0) {
                const ssize_t put = ::send(input.get(), feed.input.data() + sent, feed.input.size() - sent,
                                           MSG_NOSIGNAL | MSG_DONTWAIT);
                if (put > 0) sent += static_cast<size_t>(put);
                // All sent, or the child will read no more: its input ends either way.
                if (sent == feed.input.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
                    writing = false;
                    ::shutdown(input.get(), SHUT_WR);
                }
            }
            if (p[2].revents == 0) continue;
            ssize_t got = ::read(output.get(), buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                open = false;
                continue;
            }
            if (out.output.size() < kOutputCap) {
                out.output.append(buf, std::min(static_cast<size_t>(got), kOutputCap - out.output.size()));
            }
        }
    }

    // Ended, or killed just now.
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, 0);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            out.error = core::Error("na program nelze čekat: " + errnoText(errno));
            return out;
        }
    }
    if (ended) {
        out.error = core::Error::wrap("program byl ukončen: ", *ended);
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        out.error = statusError(status);
    }
    return out;
}

core::Result<Started> startDetached(asio::io_context& io, const fs::path& program, const std::vector<std::string>& args) {
    // A session of its own: a terminal's Ctrl+C or hang-up aimed at us must not reach it.
    SpawnSetup s(POSIX_SPAWN_SETSID);
    s.nullStdio();
    std::string prog;
    auto argv = argvOf(program, args, prog);
    pid_t pid = 0;
    int rc = s.spawn(&pid, prog.c_str(), argv.data());
    if (rc != 0) return core::fail(startError(program, rc));
    // Our unreaped child: its pid cannot have been reused yet.
    int fd = pidfdOpen(pid);
    if (fd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return core::fail("konec programu nelze sledovat: " + errnoText(err));
    }
    return Started{pid, watchExit(io, pid, fd)};
}

core::Result<fs::path> createTempFile(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::string tmpl = (dir / (prefix + "XXXXXX" + suffix)).string();
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));  // 0600
    if (fd < 0) return core::fail("soubor „" + tmpl + "\" nelze vytvořit: " + errnoText(errno));
    ::close(fd);
    return fs::path(tmpl);
}

}  // namespace saldex::platform
