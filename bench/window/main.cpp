// bench_window [runs] [agent]: the windowed agent (saldex-agent, or the program named) under
// Xvfb against the stand-in service.
// 1. Start: from its start, shown, until the page's first call that needs the service arrives
//    there (the page has loaded and called through the bridge), median of runs.
// 2. The tray-resident agent, started --minimized with a release time of 5 s: the memory (PSS
//    and RSS) of the agent and of every process it started (the window program and WebKit's
//    processes under it), (a) hidden since the start, (b) shown, (c) hidden past the release
//    time; and the time from "show" (the application's action, as the tray and a notification's
//    click ask for it) until the page's first call reaches the service, cold (no window program
//    runs) and warm (hidden for less than the release time; the page stays and calls nothing,
//    so until the window maps). Where a cold show's time goes: each step as the agent and its
//    window program trace it (SALDEX_SHOW_TRACE), from the show.
// 3. Through the tray menu as a host opens it (the window program starts ahead of a show), with
//    "Otevřít Saldex Agent" clicked 400 ms later: from the menu's opening until the page's first
//    service call, and from the click until the window is mapped and that call was made.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "standin/service_standin.h"
#include "testutil/process_memory_linux.h"
#include "testutil/temp_dir.h"
// Last: Xlib's macros (Status, Success, None) would break the headers above.
#include "shell/testing_desktop.h"

using namespace saldex;
using namespace saldex::shell::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kReleaseSeconds = 5;

struct Memory {
    std::string name;
    long rssKiB = 0;
    long pssKiB = 0;
};

// Resident and proportional memory of one process, from /proc.
Memory memoryOf(pid_t pid) {
    Memory m;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Name:")) m.name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.starts_with("VmRSS:")) m.rssKiB = std::stol(line.substr(6));
    }
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (line.starts_with("Pss:")) m.pssKiB = std::stol(line.substr(4));
    }
    return m;
}

// Every process started by pid, and theirs (the window program, WebKit's web and network processes).
std::vector<pid_t> descendantsOf(pid_t pid) {
    std::map<pid_t, pid_t> parentOf;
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
        if (state != "Z") parentOf[std::stoi(name)] = parent;
    }
    std::vector<pid_t> out{pid};
    for (size_t i = 0; i < out.size(); ++i) {
        for (auto [child, parent] : parentOf) {
            if (parent == out[i]) out.push_back(child);
        }
    }
    out.erase(out.begin());
    return out;
}

// The agent's largest mappings by PSS: what the tray-resident process itself holds.
void printLargest(pid_t pid, size_t count) {
    std::map<std::string, long> pssOf;
    for (const auto& [path, m] : testutil::memoryByFile(pid)) pssOf[path.substr(path.rfind('/') + 1)] += m.pss;
    std::vector<std::pair<long, std::string>> sorted;
    for (auto& [n, kib] : pssOf) sorted.emplace_back(kib, n);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string text;
    for (size_t i = 0; i < std::min(count, sorted.size()); ++i) {
        text += fmt::format("{}{} {:.1f}", i ? ", " : "", sorted[i].second, sorted[i].first / 1024.0);
    }
    fmt::print("    largest in saldex-agent (PSS MiB): {}\n", text);
}

void printMemory(const std::string& phase, pid_t agent) {
    Memory own = memoryOf(agent);
    long pss = own.pssKiB, rss = own.rssKiB;
    std::string parts = fmt::format("saldex-agent {:.1f}/{:.1f}", own.pssKiB / 1024.0, own.rssKiB / 1024.0);
    auto engine = descendantsOf(agent);
    for (pid_t child : engine) {
        Memory m = memoryOf(child);
        parts += fmt::format(", {} {:.1f}/{:.1f}", m.name, m.pssKiB / 1024.0, m.rssKiB / 1024.0);
        pss += m.pssKiB;
        rss += m.rssKiB;
    }
    fmt::print("  {}: {:.1f} MiB PSS, {:.1f} MiB RSS in all, {} window and engine process(es)  [PSS/RSS MiB: {}]\n", phase,
               pss / 1024.0, rss / 1024.0, engine.size(), parts);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("load average {} {} {}", one, five, fifteen);
}

// The steps of a show as the agent and its window program traced them (SALDEX_SHOW_TRACE):
// each step's first time after the show began, in ms, per run.
class ShowSteps {
public:
    explicit ShowSteps(fs::path file) : file_(std::move(file)) {}
    const fs::path& file() const { return file_; }
    void clear() { std::ofstream(file_, std::ios::trunc); }
    void add(std::chrono::steady_clock::time_point began, std::chrono::steady_clock::time_point serviceCalled) {
        const long long origin =
            std::chrono::duration_cast<std::chrono::microseconds>(began.time_since_epoch()).count();
        std::map<std::string, double> seen;
        std::ifstream in(file_);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            long long us = 0;
            std::string program, step;
            fields >> us >> program;
            std::getline(fields >> std::ws, step);
            if (us < origin) continue;
            std::string name = program + ": " + step;
            if (!seen.contains(name)) seen[name] = (us - origin) / 1000.0;
        }
        seen["service: first call answered"] = std::chrono::duration<double, std::milli>(serviceCalled - began).count();
        for (auto& [name, ms] : seen) steps_[name].push_back(ms);
    }
    void print() {
        // In the order of the steps' medians.
        std::vector<std::pair<double, std::string>> rows;
        for (auto& [name, ms] : steps_) {
            std::sort(ms.begin(), ms.end());
            rows.emplace_back(ms[ms.size() / 2], fmt::format("{:>6.0f} ms  (min {:.0f}, max {:.0f}, {} runs)  {}",
                                                             ms[ms.size() / 2], ms.front(), ms.back(), ms.size(), name));
        }
        std::sort(rows.begin(), rows.end());
        for (auto& [median, text] : rows) fmt::print("    {}\n", text);
    }

private:
    fs::path file_;
    std::map<std::string, std::vector<double>> steps_;
};

// CPU time (user and system) that process pid has used, in ms.
double cpuMsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i < 14; ++i) rest >> field;
    long long user = 0, system = 0;
    rest >> user >> system;
    return (user + system) * 1000.0 / sysconf(_SC_CLK_TCK);
}

struct Percentiles {
    std::vector<double> ms;
    std::string text() {
        if (ms.empty()) return "none";
        std::sort(ms.begin(), ms.end());
        return fmt::format("median {:.0f} ms, min {:.0f} ms, max {:.0f} ms ({} runs)", ms[ms.size() / 2], ms.front(),
                           ms.back(), ms.size());
    }
};

constexpr auto kClickAfter = std::chrono::milliseconds(400);
const char* const kMenuPath = "/org/ayatana/NotificationItem/saldex_agent/Menu";

// The tray host opening the agent's menu: its AboutToShow, then its "opened" event.
bool openTrayMenu() {
    for (auto [method, args] : {std::pair{"AboutToShow", g_variant_new("(i)", 0)},
                                std::pair{"Event", g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u)}}) {
        GVariant* r = busCall("cz.saldex.Agent", kMenuPath, "com.canonical.dbusmenu", method, args);
        if (!r) return false;
        g_variant_unref(r);
    }
    return true;
}

// Polls finely: the window's mapping is timed by it.
bool soon(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        if (cond()) return true;
    }
    return false;
}

bool showWindow() {
    GVariant* r = busCall("cz.saldex.Agent", "/cz/saldex/Agent", "org.freedesktop.Application", "ActivateAction",
                          g_variant_new("(sava{sv})", "show", nullptr, nullptr));
    if (r) g_variant_unref(r);
    return r != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string program = argc > 2 ? argv[2] : SALDEX_AGENT_PATH;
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
    setenv("SALDEX_WEBVIEW_RELEASE_SECONDS", std::to_string(kReleaseSeconds).c_str(), 1);
    unsetenv("POHODA_EXE");
    ShowSteps steps(home / "show-trace");
    setenv("SALDEX_SHOW_TRACE", steps.file().c_str(), 1);
    // When the stand-in answered the page's first call that needs the service.
    auto firstCall = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
        for (const auto& r : standin.requests()) {
            if (r.path.starts_with("/api/v1/client-applications/")) return r.at;
        }
        return std::nullopt;
    };
    auto called = [&] { return firstCall().has_value(); };
    auto since = [&](std::chrono::steady_clock::time_point began) {
        return std::chrono::duration<double, std::milli>(*firstCall() - began).count();
    };
    auto stop = [](Child& agent) {
        kill(agent.pid(), SIGTERM);
        if (agent.waitFor(std::chrono::seconds(15)) == 0) return true;
        fmt::print(stderr, "bench_window: the agent did not end cleanly on SIGTERM\n");
        return false;
    };

    Percentiles start;
    for (int i = 0; i < runs; ++i) {
        standin.clearRequests();
        auto began = std::chrono::steady_clock::now();
        Child agent({program});
        if (!eventually(called, std::chrono::seconds(30))) {
            fmt::print(stderr, "bench_window: the page never called the service\n");
            return 1;
        }
        start.ms.push_back(since(began));
        if (!stop(agent)) return 1;
    }
    fmt::print("window start until the page's first service call: {}; {}\n", start.text(), loadAverage());

    fmt::print("tray-resident agent (--minimized, release time {} s), memory signed out:\n", kReleaseSeconds);
    Child agent({program, "--minimized"});
    if (!eventually([] { return nameOwned("cz.saldex.Agent"); }, std::chrono::seconds(30))) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(10));
    printMemory("(a) hidden since the start, 10 s", agent.pid());
    printLargest(agent.pid(), 10);

    Percentiles cold, warm;
    // CPU time the window program and WebKit's processes used by the first call, by process name.
    std::map<std::string, Percentiles> coldCpu;
    std::optional<Window> window;
    for (int i = 0; i <= runs; ++i) {
        standin.clearRequests();
        steps.clear();
        auto began = std::chrono::steady_clock::now();
        if (!showWindow()) return 1;
        // A page that stayed through the hiding calls nothing on show.
        bool answered = eventually(called, std::chrono::seconds(i == 0 ? 30 : 5));
        double ms = answered ? since(began) : 0;
        if (answered && i > 0) {
            cold.ms.push_back(ms);
            double total = 0;
            for (pid_t child : descendantsOf(agent.pid())) {
                double used = cpuMsOf(child);
                coldCpu[memoryOf(child).name].ms.push_back(used);
                total += used;
            }
            coldCpu["all"].ms.push_back(total);
            // Every traced step came before the call reached the stand-in.
            steps.add(began, *firstCall());
        }
        if (i == 0) {
            fmt::print("  first show since the start until the page's first service call: {}\n",
                       answered ? fmt::format("{:.0f} ms", ms) : std::string("no call (the page was already there)"));
            std::this_thread::sleep_for(std::chrono::seconds(5));
            printMemory("(b) shown, 5 s", agent.pid());
        }
        if (!eventually([&] { return (window = session.shown("Saldex Agent")).has_value(); })) return 1;
        session.requestClose(*window);
        if (!eventually([&] { return !session.shown("Saldex Agent"); })) return 1;
        // Warm: shown again well within the release time.
        {
            began = std::chrono::steady_clock::now();
            if (!showWindow() || !eventually([&] { return (window = session.shown("Saldex Agent")).has_value(); })) return 1;
            warm.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
            session.requestClose(*window);
            if (!eventually([&] { return !session.shown("Saldex Agent"); })) return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(kReleaseSeconds + 3));
        if (i == 0) {
            printMemory(fmt::format("(c) hidden for {} s", kReleaseSeconds + 3), agent.pid());
            printLargest(agent.pid(), 10);
        }
    }
    fmt::print("show until the page's first service call, cold (no window program): {}; {}\n", cold.text(), loadAverage());
    fmt::print("  where a cold show's time goes (from the show, each step's first time):\n");
    steps.print();
    fmt::print("  CPU time used by the first call (the load does not change it much):\n");
    for (auto& [name, used] : coldCpu) fmt::print("    {}: {}\n", name, used.text());
    fmt::print("show until the window maps, warm (the window program kept; the page calls nothing): {}\n", warm.text());

    // Through the tray: the menu opens (the window program starts ahead), and "Otevřít Saldex
    // Agent" is clicked a fixed while later, as a person moves to it.
    const int open = trayItem("cz.saldex.Agent", "Otevřít Saldex Agent");
    if (open <= 0) return 1;
    Percentiles fromMenu, fromClick;
    for (int i = 0; i < runs; ++i) {
        standin.clearRequests();
        auto opened = std::chrono::steady_clock::now();
        if (!openTrayMenu()) return 1;
        std::this_thread::sleep_until(opened + kClickAfter);
        auto clicked = std::chrono::steady_clock::now();
        if (!clickTrayItem("cz.saldex.Agent", open)) return 1;
        if (!soon([&] { return (window = session.shown("Saldex Agent")).has_value(); })) return 1;
        auto mapped = std::chrono::steady_clock::now();
        if (!soon(called)) return 1;
        fromMenu.ms.push_back(since(opened));
        fromClick.ms.push_back(std::chrono::duration<double, std::milli>(std::max(mapped, *firstCall()) - clicked).count());
        session.requestClose(*window);
        if (!eventually([&] { return !session.shown("Saldex Agent"); })) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(kReleaseSeconds + 3));
    }
    fmt::print("through the tray menu, the click {} ms after the menu opened (no window program before):\n",
               kClickAfter.count());
    fmt::print("  menu opened until the page's first service call: {}\n", fromMenu.text());
    fmt::print("  click until the window is mapped and its page has made its first service call: {}; {}\n",
               fromClick.text(), loadAverage());
    return stop(agent) ? 0 : 1;
}
