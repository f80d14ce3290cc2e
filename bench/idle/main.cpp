// bench_idle: what the headless agent (saldex-cli run) costs while it idles, signed in to the
// stand-in service, with 0, 1, 10 and 50 running tunnels: OS threads, wake-ups (the times its
// threads went to sleep and were woken, summed, and those of its most woken thread) per second,
// CPU time and resident memory over an idle window. Preemptions are left out: they count how
// busy the machine is, not what the agent does. The default
// window is a minute, one health-check period, so that every periodic timer shows.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standin/frp_server.h"
#include "standin/mserver_standin.h"
#include "standin/service_standin.h"
#include "testutil/process_memory_linux.h"
#include "testutil/temp_dir.h"

extern char** environ;

using namespace saldex;
using nlohmann::json;
using testutil::MappedMemory;
namespace fs = std::filesystem;

namespace {

// The agent as a child speaking JSON lines on its stdin and stdout.
class Agent {
public:
    Agent() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The child must not keep the parent's ends: with a copy of in[1] open it would never see
        // end of file on its own stdin.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string prog = SALDEX_CLI_PATH, run = "run";
        char* argv[] = {prog.data(), run.data(), nullptr};
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        // With out[1] still open here, read would not report the end of the agent's output after
        // it died.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // Blocks until the agent has ended, so two agents never overlap in the measurements.
    ~Agent() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(to_);
        close(from_);
    }
    // Sends a call and returns its answer; events on the way are passed over.
    json call(int id, const std::string& method, const json& args) {
        std::string line = json{{"id", id}, {"method", method}, {"args", args}}.dump() + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        // Lines without an id count as -1, which no call uses, so events cannot be taken for an
        // answer.
        for (;;) {
            json l = json::parse(readLine());
            if (l.value("id", -1) == id) return l;
        }
    }
    pid_t pid() const { return pid_; }

private:
    // Returns one line without its newline. A read may bring part of a line or several, so
    // whatever follows the newline stays in buf_ for the next call.
    std::string readLine() {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) throw std::runtime_error("the agent did not answer");
            char chunk[4096];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("the agent ended");
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

// A snapshot. wakes and cpuSeconds are totals since the thread or process started and mean
// something only as a difference of two samples; threads and rssKiB are momentary.
struct Sample {
    long threads = 0;
    std::map<std::string, long> wakes;  // voluntary context switches, by thread
    double cpuSeconds = 0;
    long rssKiB = 0;
};

// Reads the number after name and its colon; stol skips the blanks and stops at the unit, so
// VmRSS: 5120 kB gives 5120. Only the start of a line matches, which keeps
// nonvoluntary_ctxt_switches apart from voluntary_ctxt_switches. A name that is not found gives 0.
long field(const std::string& statusText, const std::string& name) {
    std::istringstream in(statusText);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return 0;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Sample sample(pid_t pid) {
    Sample s;
    fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::string status = slurp(proc / "status");
    s.threads = field(status, "Threads");
    s.rssKiB = field(status, "VmRSS");
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        // A thread that ends before its file is read leaves an empty text and so a count of 0.
        std::string ts = slurp(task.path() / "status");
        s.wakes[task.path().filename().string()] = field(ts, "voluntary_ctxt_switches");
    }
    // utime and stime are the 14th and 15th fields, after the command in parentheses.
    std::string stat = slurp(proc / "stat");
    // The command may itself hold blanks and parentheses, so the search is for the last closing
    // one; two characters on begins field 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) rest >> skip;
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    // Clock ticks to seconds: 250 ticks at 100 a second are 2.5 s.
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return s;
}

MappedMemory total(const std::map<std::string, MappedMemory>& by) {
    MappedMemory t;
    for (const auto& [_, m] : by) {
        t.rss += m.rss;
        t.pss += m.pss;
        t.uss += m.uss;
    }
    return t;
}

void printMaps(const std::map<std::string, MappedMemory>& by) {
    std::vector<std::pair<std::string, MappedMemory>> rows(by.begin(), by.end());
    std::ranges::sort(rows, [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    fmt::print("  {:>8} {:>8} {:>8}  mapping (KiB)\n", "RSS", "PSS", "USS");
    for (const auto& [path, m] : rows)
        if (m.rss > 0) fmt::print("  {:>8} {:>8} {:>8}  {}\n", m.rss, m.pss, m.uss, path);
}

}  // namespace

int main(int argc, char** argv) {
    // bench_idle [--maps] [seconds [tunnel counts…]]: the counts default to 0, 1, 10 and 50.
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool maps = std::erase(args, "--maps") > 0;
    const int idleSeconds = !args.empty() ? std::atoi(args[0].c_str()) : 60;
    constexpr int kMaxTunnels = 50;
    testutil::TempDir home;
    standin::FrpServer frp(standin::tlsServerOptions("bench"));
    if (frp.start(0) < 0) return 1;
    std::vector<std::unique_ptr<standin::MserverStandin>> mservers;
    json tunnels = json::array(), companies = json::array();
    for (int i = 1; i <= kMaxTunnels; ++i) {
        std::string ico = std::to_string(10000000 + i);
        auto& m = mservers.emplace_back(std::make_unique<standin::MserverStandin>(
            json{{"ico", ico}, {"user", "admin"}, {"password", "heslo"}}));
        int port = m->start(0);
        if (port < 0) return 1;
        companies.push_back({{"id", i}, {"name", fmt::format("Firma {}", i)}, {"number", ico}});
        tunnels.push_back({{"id", 100 + i}, {"username", "admin"}, {"pass", "heslo"}, {"ico", ico},
                           {"mserverLocalPort", port}, {"company", fmt::format("/api/v1/companies/{}", i)}});
    }
    // The service lists the full 50 tunnels whatever the row's count, so rows differ in how many
    // are activated, not in the size of the list.
    standin::ServiceStandin service(json{
        {"oauth", {{"users", {{{"username", "demo"}, {"password", "demo"}}}}}},
        {"rest", {{"companies", companies}, {"tunnels", tunnels}, {"frp", {{"serverPort", frp.port()}, {"token", "bench"}}}}}});
    if (service.start(0) < 0) return 1;
    // A user of its own: no real configuration, state or keyring is involved.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("SALDEX_URL", service.url().c_str(), 1);
    for (const char* k : {"DBUS_SESSION_BUS_ADDRESS", "POHODA_EXE", "OAUTH_CLIENT_ID", "OAUTH_CLIENT_SECRET"}) unsetenv(k);
    fs::current_path(home.path());

    fmt::print("the headless agent idling for {} s, signed in (figures over the idle window)\n", idleSeconds);
    fmt::print("load average {}", slurp("/proc/loadavg"));
    fmt::print("{:<10} {:>8} {:>12} {:>20} {:>16} {:>10} {:>10} {:>22}\n", "tunnels", "threads", "wake-ups/s",
               "wake-ups/s a tunnel", "busiest thread/s", "CPU ms/s", "RSS MiB", "RSS a tunnel (KiB)");
    // Set by the row with count 0. Until such a row has run they stay 0, and the per-tunnel
    // columns then spread the whole figure over the tunnels.
    long rssWithout = 0;
    double wakesWithout = 0;
    std::vector<int> counts;
    // Limits counts to the tunnels that exist: 80 becomes 50, and text that is no number becomes
    // 0.
    for (size_t i = 1; i < args.size(); ++i) counts.push_back(std::clamp(std::atoi(args[i].c_str()), 0, kMaxTunnels));
    if (counts.empty()) counts = {0, 1, 10, kMaxTunnels};
    std::vector<std::pair<int, MappedMemory>> memory;
    std::vector<std::pair<int, std::map<std::string, MappedMemory>>> breakdowns;
    for (int count : counts) {
        Agent agent;
        if (agent.call(1, "loginWithPassword", {"demo", "demo"}).contains("error")) return 1;
        for (int i = 1; i <= count; ++i) {
            // Call ids run from 2, since the login took 1; the tunnel id goes out as a one-element
            // array, such as [101].
            json r = agent.call(1 + i, "activateTunnel", {100 + i});
            if (!r["result"].value("success", false)) {
                fmt::print(stderr, "activation failed: {}\n", r.dump());
                return 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // logins and proxies settle
        Sample a = sample(agent.pid());
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        Sample b = sample(agent.pid());
        auto byFile = testutil::memoryByFile(agent.pid());
        memory.emplace_back(count, total(byFile));
        if (maps) breakdowns.emplace_back(count, std::move(byFile));
        double secs = idleSeconds;
        // From here on this local hides the function total, so the call above has to come first.
        long total = 0, busiest = 0;
        // A thread born during the window counts from 0, and one that ended before b is not
        // counted. A thread going from 120 to 180 adds 60, which is 1 per second over 60 s.
        for (const auto& [tid, n] : b.wakes) {
            auto before = a.wakes.find(tid);
            long d = n - (before == a.wakes.end() ? 0 : before->second);
            total += d;
            busiest = std::max(busiest, d);
        }
        double wakes = static_cast<double>(total) / secs;
        if (count == 0) {
            rssWithout = b.rssKiB;
            wakesWithout = wakes;
        }
        // A dash for 0 tunnels avoids dividing by 0; 3 extra wake-ups a second over 10 tunnels
        // print as 0.300.
        auto perTunnel = [&](double v) { return count == 0 ? std::string("-") : fmt::format("{:.3f}", v / count); };
        fmt::print("{:<10} {:>8} {:>12.2f} {:>20} {:>16.2f} {:>10.2f} {:>10.1f} {:>22}\n", count, b.threads, wakes,
                   perTunnel(wakes - wakesWithout), static_cast<double>(busiest) / secs,
                   (b.cpuSeconds - a.cpuSeconds) * 1000 / secs, b.rssKiB / 1024.0,
                   perTunnel(static_cast<double>(b.rssKiB - rssWithout)));
        std::fflush(stdout);
    }

    // A further tunnel's cost: the growth from the row before, per tunnel added.
    fmt::print("\n{:<10} {:>10} {:>10} {:>10} {:>34}\n", "tunnels", "RSS MiB", "PSS MiB", "USS MiB",
               "a further tunnel RSS/PSS/USS KiB");
    for (size_t i = 0; i < memory.size(); ++i) {
        const auto& [count, m] = memory[i];
        std::string further = "-";
        // Only a higher count than in the row before has a cost per added tunnel: from 1 to 10
        // tunnels, 900 KiB of growth are 100 KiB each. Other rows keep the dash.
        if (i > 0 && count > memory[i - 1].first) {
            const auto& [before, p] = memory[i - 1];
            double n = count - before;
            further = fmt::format("{:.0f} / {:.0f} / {:.0f}", (m.rss - p.rss) / n, (m.pss - p.pss) / n, (m.uss - p.uss) / n);
        }
        fmt::print("{:<10} {:>10.1f} {:>10.1f} {:>10.1f} {:>34}\n", count, m.rss / 1024.0, m.pss / 1024.0, m.uss / 1024.0,
                   further);
    }
    for (const auto& [count, byFile] : breakdowns) {
        fmt::print("\nby mapping, {} tunnels\n", count);
        printMaps(byFile);
    }
    return 0;
}
