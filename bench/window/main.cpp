// bench_window [runs]: the windowed agent (saldex-agent) under Xvfb against the stand-in
// service: the time from its start until the page's first call that needs the service arrives
// there (the page has loaded and called through the bridge; its answer follows the stand-in's
// reply), and its resident memory once it idles, with WebKit's own processes counted apart.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "standin/service_standin.h"
#include "testutil/temp_dir.h"
// Last: Xlib's macros (Status, Success, None) would break the headers above.
#include "shell/test_desktop.h"

using namespace saldex;
using namespace saldex::shell::testing;
namespace fs = std::filesystem;

namespace {

struct Memory {
    std::string name;
    long rssKiB = 0;
};

// Resident memory of one process, from /proc.
Memory memoryOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Name:")) m.name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.starts_with("VmRSS:")) m.rssKiB = std::stol(line.substr(6));
    }
    return m;
}

// The processes whose parent is pid (WebKit's web and network processes).
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        auto close = all.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid) out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    DesktopSession& session = desktopSession();
    if (!session.display()) return 1;
    standin::ServiceStandin standin;
    if (standin.start() <= 0) return 1;
    testutil::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    fs::create_directories(home / "run");
    setenv("SALDEX_URL", standin.url().c_str(), 1);
    unsetenv("POHODA_EXE");

    std::vector<double> startMs;
    Memory agentMemory;
    std::map<std::string, long> webkitKiB;
    for (int i = 0; i < runs; ++i) {
        standin.clearRequests();
        auto started = std::chrono::steady_clock::now();
        Child agent({SALDEX_AGENT_PATH});
        bool answered = eventually([&] {
            auto rs = standin.requests();
            return std::any_of(rs.begin(), rs.end(), [](const auto& r) { return r.path.starts_with("/api/v1/client-applications/"); });
        }, std::chrono::seconds(30));
        if (!answered) {
            fmt::print(stderr, "bench_window: the page never called the service\n");
            return 1;
        }
        startMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (i == runs - 1) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            agentMemory = memoryOf(agent.pid());
            for (pid_t child : childrenOf(agent.pid())) {
                auto m = memoryOf(child);
                webkitKiB[m.name] += m.rssKiB;
            }
        }
        kill(agent.pid(), SIGTERM);
        if (agent.waitFor(std::chrono::seconds(15)) != 0) {
            fmt::print(stderr, "bench_window: the agent did not end cleanly on SIGTERM\n");
            return 1;
        }
    }
    std::sort(startMs.begin(), startMs.end());
    fmt::print("window start until the page's first service call: median {:.0f} ms, min {:.0f} ms, max {:.0f} ms ({} runs)\n",
               startMs[startMs.size() / 2], startMs.front(), startMs.back(), runs);
    fmt::print("idle resident memory after 5 s, signed out: saldex-agent {:.1f} MiB\n", agentMemory.rssKiB / 1024.0);
    long webkitTotal = 0;
    for (const auto& [name, kib] : webkitKiB) {
        fmt::print("  WebKit process {}: {:.1f} MiB\n", name, kib / 1024.0);
        webkitTotal += kib;
    }
    fmt::print("  WebKit processes together: {:.1f} MiB\n", webkitTotal / 1024.0);
    return 0;
}
