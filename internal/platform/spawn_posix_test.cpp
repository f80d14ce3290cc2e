#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "core/runtime.h"
#include "platform/open_url.h"
#include "platform/process.h"
#include "testutil/eventually.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether signal sig is set in a /proc/<pid>/status mask line such as "SigBlk:\t0000000000004002".
bool inMask(const std::string& status, const std::string& field, int sig) {
    auto at = status.find(field + ":");
    if (at == std::string::npos) return true;  // unreadable counts as the fault
    unsigned long long mask = std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

// Every way the platform starts a program: the child must start with SIGINT and
// SIGTERM neither blocked nor ignored, even when the starting thread blocks them
// (as the agent's threads do) and the process ignores SIGINT.
TEST(Spawn, ChildrenStartWithTerminationSignalsDeliverable) {
    testutil::TempDir dir;
    testutil::ScopedEnv env;
    const fs::path script = dir / "xdg-open";
    // exec: the shell blocks signals for a moment around each child it forks.
    std::ofstream(script) << "#!/bin/sh\nexec cat /proc/self/status > \"$1\"\n";
    ::chmod(script.c_str(), 0700);
    env.set("PATH", dir.path().string() + ":/usr/bin:/bin");

    struct Case {
        const char* name;
        std::function<void(const fs::path& out)> start;
    };
    core::Runtime rt(1, 1);
    const Case cases[] = {
        {"runCollect", [&](const fs::path& out) { runCollect(core::Context::background(), script, {out.string()}); }},
        {"startDetached",
         [&](const fs::path& out) {
             auto st = startDetached(rt.io(), script, {out.string()});
             ASSERT_TRUE(st) << st.error().text();
             st->exited.wait(core::Context::withTimeout(core::Context::background(), 60s));
         }},
        {"openURL", [&](const fs::path& out) { ASSERT_TRUE(openUrl(rt.io(), out.string())); }},
    };

    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGINT);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    auto oldInt = ::signal(SIGINT, SIG_IGN);
    for (const auto& c : cases) {
        auto out = dir / (std::string(c.name) + ".status");
        c.start(out);
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        for (int sig : {SIGINT, SIGTERM}) {
            EXPECT_FALSE(inMask(ss.str(), "SigBlk", sig)) << c.name << " signal " << sig << "\n" << ss.str();
            EXPECT_FALSE(inMask(ss.str(), "SigIgn", sig)) << c.name << " signal " << sig << "\n" << ss.str();
        }
    }
    ::signal(SIGINT, oldInt);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The descriptors a process has open, each with what it refers to.
std::map<int, std::string> openDescriptors(pid_t pid) {
    std::map<int, std::string> fds;
    const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        fds[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
    }
    return fds;
}

// The pid that the stub wrote into the file, once it is there.
pid_t awaitPid(const fs::path& file) {
    pid_t pid = 0;
    return testutil::eventually([&] { return std::ifstream(file) >> pid && pid > 0; }, 10s) ? pid : 0;
}

// Every way the platform starts a program: the child gets its standard descriptors and
// nothing else of ours, even descriptors opened without close-on-exec (as Asio's and
// cpp-httplib's sockets are), so that a browser cannot keep a listener's port or a
// connection of ours for as long as it runs.
TEST(Spawn, ChildrenGetOnlyTheirStandardDescriptors) {
    testutil::TempDir dir;
    testutil::ScopedEnv env;
    const fs::path script = dir / "xdg-open";
    // The stub names itself and waits, so that its descriptors can be read from outside.
    std::ofstream(script) << "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 30\n";
    ::chmod(script.c_str(), 0700);
    env.set("PATH", dir.path().string() + ":/usr/bin:/bin");

    // A listener and a connected socket, neither close-on-exec.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    core::Runtime rt(1, 1);
    std::thread collecting;
    struct Case {
        const char* name;
        std::function<void(const fs::path& pidFile)> start;
        bool outputToUs;  // stdout and stderr on a pipe of ours rather than /dev/null
    };
    const Case cases[] = {
        {"runCollect",
         [&](const fs::path& pidFile) {
             collecting = std::thread([&, pidFile] { runCollect(core::Context::background(), script, {pidFile.string()}); });
         },
         true},
        {"startDetached",
         [&](const fs::path& pidFile) {
             auto st = startDetached(rt.io(), script, {pidFile.string()});
             ASSERT_TRUE(st) << st.error().text();
         },
         false},
        {"openURL", [&](const fs::path& pidFile) { ASSERT_TRUE(openUrlWithin(rt.io(), pidFile.string(), 100ms)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pidFile = dir / (std::string(c.name) + ".pid");
        c.start(pidFile);
        const pid_t pid = awaitPid(pidFile);
        ASSERT_GT(pid, 0);
        // The stub has written its pid; wait until it is sleep.
        testutil::eventually(
            [&] {
                std::string name;
                return std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name && name == "sleep";
            },
            5s);
        const auto fds = openDescriptors(pid);
        ::kill(pid, SIGKILL);
        if (collecting.joinable()) collecting.join();
        std::string listing;
        for (const auto& [fd, target] : fds) listing += std::to_string(fd) + " -> " + target + "\n";
        ASSERT_EQ(fds.size(), 3u) << listing;
        ASSERT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << listing;
        EXPECT_EQ(fds.at(0), "/dev/null") << listing;
        for (int fd : {1, 2}) {
            if (c.outputToUs) {
                EXPECT_TRUE(fds.at(fd).starts_with("pipe:")) << listing;
            } else {
                EXPECT_EQ(fds.at(fd), "/dev/null") << listing;
            }
        }
    }
    ::close(client);
    ::close(listener);
}

}  // namespace
}  // namespace saldex::platform
