#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/runtime.h"
#include "platform/open_url.h"
#include "platform/process.h"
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
        {"openURL", [&](const fs::path& out) { ASSERT_TRUE(openUrl(out.string())); }},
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

}  // namespace
}  // namespace saldex::platform
