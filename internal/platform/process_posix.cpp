#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.h"
#include "platform/spawn_posix.h"

extern char** environ;

namespace saldex::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kOutputCap = 1 << 20;
constexpr int kPollSliceMs = 50;

std::vector<char*> argvOf(const fs::path& program, const std::vector<std::string>& args, std::string& prog) {
    prog = program.string();
    std::vector<char*> argv;
    argv.push_back(prog.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

core::Error startError(const fs::path& program, int err) {
    return core::Error("fork/exec " + program.string() + ": " + std::strerror(err));
}

core::Error statusError(int status) {
    if (WIFEXITED(status)) return core::Error("exit status " + std::to_string(WEXITSTATUS(status)));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = sig == SIGKILL ? "killed" : strsignal(sig);
        return core::Error(std::string("signal: ") + (name ? name : std::to_string(sig).c_str()));
    }
    return core::Error("wait status " + std::to_string(status));
}

}  // namespace

RunOutput runCollect(const core::Context& ctx, const fs::path& program, const std::vector<std::string>& args) {
    RunOutput out;
    if (auto e = ctx.err()) {
        out.error = *e;
        return out;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.error = startError(program, errno);
        return out;
    }
    // Its own process group, so that ending it also ends whatever it started.
    SpawnSetup s(POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&s.actions, fds[1], 2);
    std::string prog;
    auto argv = argvOf(program, args, prog);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(), environ);
    ::close(fds[1]);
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

    char buf[16384];
    bool open = true;
    while (open) {
        if (ctx.done()) {
            killGroup();
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = ::poll(&p, 1, kPollSliceMs);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            open = false;
            break;
        }
        if (out.output.size() < kOutputCap) {
            out.output.append(buf, std::min(static_cast<size_t>(got), kOutputCap - out.output.size()));
        }
    }
    ::close(fds[0]);

    // The output may be closed while the program still runs: wait for its end,
    // still bound to the context.
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, ended ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            out.error = core::Error(std::string("wait: ") + std::strerror(errno));
            return out;
        }
        if (w == 0 && ctx.waitFor(std::chrono::milliseconds(kPollSliceMs))) killGroup();
    }
    if (ended) {
        out.error = core::Error(statusError(status).text(), ended->kind());
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        out.error = statusError(status);
    }
    return out;
}

core::Result<Started> startDetached(const fs::path& program, const std::vector<std::string>& args) {
    // A session of its own: a terminal's Ctrl+C or hang-up aimed at us must not reach it.
    SpawnSetup s(POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    std::string prog;
    auto argv = argvOf(program, args, prog);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(), environ);
    if (rc != 0) return std::unexpected(startError(program, rc));
    Started st{pid, core::Signal()};
    std::thread([pid, exited = st.exited] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited.fire();
    }).detach();
    return st;
}

core::Result<fs::path> createTempFile(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::string tmpl = (dir / (prefix + "XXXXXX" + suffix)).string();
    int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));  // 0600
    if (fd < 0) return core::fail("open " + tmpl + ": " + std::strerror(errno));
    ::close(fd);
    return fs::path(tmpl);
}

}  // namespace saldex::platform
