// The Secret Service, reached through saldex-secret-store beside the running program.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/error_text.h"
#include "platform/paths.h"
#include "platform/spawn_posix.h"
#include "secrets/program_store.h"
#include "secrets/system_store.h"

namespace saldex::secrets {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUnreachable = "úložiště hesel systému není dostupné: ";
constexpr size_t kAnswerCap = 1 << 20;

// The Secret Service may ask the user to unlock the keyring before any read or write, and
// waits for that prompt as long as it is open: the limit leaves the user time to type the
// password, and still ends a program that hangs for another reason.
constexpr std::chrono::seconds kLimit{120};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

core::Error programError(const fs::path& program, const std::string& what,
                         core::ErrorKind kind = core::ErrorKind::Other) {
    return core::Error("program „" + program.string() + "\" " + what, kind);
}

// Writes the request, reads the output up to the child's end and reaps it. The child's
// standard input and output are one socket, which, unlike a pipe, is written without
// SIGPIPE when the child is gone (only the desktop agent ignores that signal).
core::Result<std::string> exchange(const fs::path& program, std::chrono::seconds limit, const std::string& request) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return core::fail(programError(program, "nelze spustit: " + platform::errnoText(errno)));
    }
    Descriptor ours(sv[0]);
    // Its own process group, so that a kill also ends whatever it started.
    platform::SpawnSetup s(POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawn_file_actions_adddup2(&s.actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&s.actions, sv[1], 1);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    const int rc = s.spawn(&pid, path.c_str(), argv);
    ::close(sv[1]);
    if (rc != 0) return core::fail(programError(program, "nelze spustit: " + platform::errnoText(rc)));

    // Our unreaped child: its pid cannot have been reused yet.
    Descriptor child(platform::pidfdOpen(pid));
    auto killAndReap = [pid] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    if (child.get() < 0) {
        const int err = errno;
        killAndReap();
        return core::fail(programError(program, "nelze sledovat: " + platform::errnoText(err)));
    }
    const auto deadline = Clock::now() + limit;
    std::string answer;
    size_t sent = 0;
    bool writing = true, reading = true, running = true;
    std::optional<core::Error> failed;
    while (reading || running) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            failed = programError(program, "neodpověděl do " + std::to_string(limit.count()) + " s a byl ukončen",
                                  core::ErrorKind::DeadlineExceeded);
            break;
        }
        const short events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
        pollfd p[] = {{running ? child.get() : -1, POLLIN, 0}, {events != 0 ? ours.get() : -1, events, 0}};
        const int n = ::poll(p, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = programError(program, "nelze obsloužit: " + platform::errnoText(errno));
            break;
        }
        if (p[0].revents != 0) running = false;
        if (writing && (p[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t put = ::send(ours.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put >= 0) sent += static_cast<size_t>(put);
            if (put < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // gone before reading it all
            if (sent == request.size()) {
                writing = false;
                ::shutdown(ours.get(), SHUT_WR);
            }
        }
        if (reading && (p[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            char buf[16384];
            const ssize_t got = ::recv(ours.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) {
                reading = false;
                writing = false;
            } else if (answer.size() < kAnswerCap) {
                answer.append(buf, std::min(static_cast<size_t>(got), kAnswerCap - answer.size()));
            }
        }
    }
    if (failed) {
        killAndReap();
        return core::fail(*failed);
    }
    // Ended: this reaps it at once.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (answer.empty()) {
        if (WIFSIGNALED(status)) {
            const char* abbrev = sigabbrev_np(WTERMSIG(status));
            return core::fail(programError(program, "byl ukončen signálem " +
                                                        (abbrev ? "SIG" + std::string(abbrev) : std::to_string(WTERMSIG(status)))));
        }
        return core::fail(programError(program, "skončil s kódem " + std::to_string(WEXITSTATUS(status)) + " bez odpovědi"));
    }
    return answer;
}

class ProgramStore : public Store {
public:
    ProgramStore(fs::path program, std::chrono::seconds limit) : program_(std::move(program)), limit_(limit) {}

    core::Result<void> remove(const std::string& key) override {
        auto a = ask({{"op", "remove"}, {"key", key}});
        if (!a) return core::fail(a.error());
        return {};
    }

    std::optional<std::string> get(const std::string& key) override {
        auto a = ask({{"op", "get"}, {"key", key}});
        if (!a || !a->contains("value")) return std::nullopt;
        return (*a)["value"].get<std::string>();
    }

    core::Result<void> set(const std::string& key, const std::string& value) override {
        auto a = ask({{"op", "set"}, {"key", key}, {"value", value}});
        if (!a) return core::fail(a.error());
        return {};
    }

private:
    // The program's answer, or why the store could not be reached.
    core::Result<json> ask(const json& request) const {
        std::string line;
        try {
            line = request.dump() + "\n";
        } catch (const json::exception&) {
            return core::fail(std::string(kUnreachable) + "hodnota není platný text UTF-8");
        }
        auto out = exchange(program_, limit_, line);
        if (!out) return core::fail(core::Error::wrap(kUnreachable, out.error()));
        json a = json::parse(out->substr(0, out->find('\n')), nullptr, false);
        const bool valid = a.is_object() && (!a.contains("value") || a["value"].is_string()) &&
                           (!a.contains("error") || a["error"].is_string());
        if (!valid) return core::fail(core::Error::wrap(kUnreachable, programError(program_, "odpověděl nesrozumitelně")));
        if (a.contains("error")) return core::fail(kUnreachable + a["error"].get<std::string>());
        return a;
    }

    const fs::path program_;
    const std::chrono::seconds limit_;
};

}  // namespace

std::shared_ptr<Store> programStore(fs::path program, std::chrono::seconds limit) {
    return std::make_shared<ProgramStore>(std::move(program), limit);
}

std::shared_ptr<Store> systemStore() {
    auto self = platform::executablePath();
    return programStore(self ? self->parent_path() / "saldex-secret-store" : fs::path("saldex-secret-store"), kLimit);
}

}  // namespace saldex::secrets
