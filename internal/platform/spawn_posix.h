#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/signal.h"
#include "platform/process.h"

extern char** environ;

namespace asio {
class io_context;
}

namespace saldex::platform {

// A descriptor that turns readable when the process ends; -1 (errno set) when the kernel has none.
int pidfdOpen(pid_t pid);

// Reaps our child pid on io once it ends, taking over its pidfd; the signal fires then. No
// thread of its own waits; when io ends first (the agent's exit), the watch goes with its
// handlers and the child is left to init.
core::Signal watchExit(asio::io_context& io, pid_t pid, int pidfd);

// What runCollect gives a child beyond its arguments. Only Linux programs hand a child input.
struct RunFeed {
    std::string input;           // written to its standard input, which then ends; empty: /dev/null
    bool errorsInOutput = true;  // false: its standard error stays ours, apart from the output
};

// runCollect, with the child's input and standard error as feed says.
RunOutput runCollect(const core::Context& ctx, const std::filesystem::path& program,
                     const std::vector<std::string>& args, const RunFeed& feed);

// Attributes and file actions of one posix_spawn. Every child starts with
// default signal handling and nothing blocked, whatever this process did to
// its own threads (termination signals are blocked here, and a child that
// inherited that could not be ended with Ctrl+C), and with no descriptor of
// ours beyond the ones its actions give it: Asio's and cpp-httplib's sockets
// are not close-on-exec, and a browser that kept the sign-in's listener would
// hold its port for its whole session.
class SpawnSetup {
public:
    explicit SpawnSetup(short extraFlags = 0) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // Standard input, output and error on /dev/null: the child reads nothing of ours and
    // writes nothing to our output.
    void nullStdio() {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Starts path (looked up on PATH when searchPath) with the actions added so far; every
    // descriptor from keepBelow up is closed in the child. Returns posix_spawn's result.
    int spawn(pid_t* pid, const char* path, char* const argv[], bool searchPath = false, int keepBelow = 3) {
        posix_spawn_file_actions_addclosefrom_np(&actions, keepBelow);
        return searchPath ? posix_spawnp(pid, path, &actions, &attr, argv, environ)
                          : posix_spawn(pid, path, &actions, &attr, argv, environ);
    }

    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace saldex::platform
