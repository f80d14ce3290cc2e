// bench_webfront: what hostile clients without the token cost the browser front
// (saldex-agent-web): its resident memory and the answer time of a call with the token,
// at rest, under 16 clients each sending one header line every 2 s, and under 4 clients
// each sending 100 MB of 8 KB header lines. Another build's program may be named as the
// first argument, to compare.
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "webfront/testing_http.h"

extern char** environ;

using namespace saldex::webfront::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The front as a child in a throw-away HOME, its address read from its first line.
class Front {
public:
    explicit Front(const std::string& program) {
        // The folder name depends only on this process's id, so two Fronts alive at once would
        // share it. measure ends each one before it starts the next.
        home_ = std::filesystem::temp_directory_path() / fmt::format("bench-webfront-{}", getpid());
        std::filesystem::create_directories(home_);
        int out[2];
        if (pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // The child gets these four variables and nothing else from the caller's environment. envp
        // points into these strings, so env must not change before the spawn.
        std::vector<std::string> env = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                        "SALDEX_URL=http://127.0.0.1:9", "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string prog = program;
        char* argv[] = {prog.data(), nullptr};
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        // While the parent held a write end, the read loop below would never see end of file from
        // a child that ends without printing a line.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        std::smatch m;
        if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))"))) {
            fmt::print(stderr, "no address from {}: {}\n", program, line);
            std::exit(1);
        }
        port = std::stoi(m[1]);
        token = m[2];
    }
    ~Front() {
        // The child is reaped before its home is removed, so it cannot write there during the
        // removal.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(home_);
    }
    // Resident memory in MiB.
    double rssMiB() const {
        std::ifstream status(fmt::format("/proc/{}/status", pid_));
        for (std::string line; std::getline(status, line);) {
            // For "VmRSS:    20480 kB" stod skips the blanks and stops at the unit: 20480 / 1024
            // gives 20.0. A process that has ended has no such line and gives -1.
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
        }
        return -1;
    }
    // A call with the token: its answer time in ms, or -1 when none came within 15 s.
    double callMs() const {
        const std::string self = fmt::format("127.0.0.1:{}", port);
        auto start = Clock::now();
        Answer a = roundTrip(port,
                             request("POST", "/api/call", {{"Host", self}, {"X-Saldex-Token", token}},
                                     R"({"method":"appVersion","args":[]})"),
                             15s);
        // Any status but 200 counts as no answer, so a refusal under load also gives -1.
        if (a.status != 200) return -1;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    // Set once in the constructor, so the client threads read it without a lock.
    int port = 0;
    std::string token;

private:
    pid_t pid_ = -1;
    std::filesystem::path home_;
};

std::string ms(double v) { return v < 0 ? "no answer in 15 s" : fmt::format("{:.1f} ms", v); }

// Each load runs in its own block with its own Front, so memory left by one load does not count in
// the next.
void measure(const std::string& program) {
    fmt::print("{}\n", program);
    {
        Front front(program);
        std::this_thread::sleep_for(500ms);
        fmt::print("  at rest:                      RSS {:6.1f} MiB, call {}\n", front.rssMiB(), ms(front.callMs()));
    }
    {
        // 16 clients, one header line each every 2 s, for up to 20 s.
        Front front(program);
        std::this_thread::sleep_for(500ms);
        std::vector<int> slow;
        for (int i = 0; i < 16; ++i) {
            slow.push_back(connectTo(front.port));
            // No blank line is sent, so the request's header stays unfinished.
            sendAll(slow.back(), fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", front.port));
        }
        std::atomic<bool> done = false;
        std::thread trickle([&] {
            for (int n = 0; !done; ++n) {
                // The 2 s pause is cut into 20 slices of 100 ms, so the thread notices done after
                // about one slice.
                for (int w = 0; w < 20 && !done; ++w) std::this_thread::sleep_for(100ms);
                for (int fd : slow) sendAll(fd, fmt::format("X-Slow-{}: 1\r\n", n));
            }
        });
        // The first extra line is due after 2 s, so it has gone out before the call is timed.
        std::this_thread::sleep_for(3s);
        double call = front.callMs();
        double rss = front.rssMiB();
        done = true;
        // Joined before the descriptors are closed, or the thread could still write to a closed
        // one.
        trickle.join();
        for (int fd : slow) close(fd);
        fmt::print("  16 slow clients (line / 2 s): RSS {:6.1f} MiB, call {}\n", rss, ms(call));
    }
    {
        // 4 clients, 100 MB each of 8 KB header lines.
        Front front(program);
        std::this_thread::sleep_for(500ms);
        double before = front.rssMiB();
        std::atomic<double> peak = before;
        std::atomic<bool> done = false;
        // Sized beforehand, with one element for each thread, so no lock is needed. The sum is
        // taken after the joins.
        std::vector<size_t> accepted(4);
        std::vector<std::thread> floods;
        for (size_t i = 0; i < 4; ++i) {
            floods.emplace_back([&, i] {
                int fd = connectTo(front.port);
                timeval limit{10, 0};
                // A front that stops reading fills the socket's buffers. send then gives up after
                // 10 s, which ends the loop instead of blocking the thread for good.
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                // The name and colon take 9 bytes and the line end 2, so 9 + 8181 + 2 makes 8192
                // bytes.
                const std::string chunk = "X-Flood: " + std::string(8192 - 11, 'a') + "\r\n";
                bool open = sendAll(fd, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", front.port));
                size_t sent = 0;
                while (open && sent < 100'000'000) {
                    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                    open = n > 0;
                    if (open) sent += static_cast<size_t>(n);
                }
                if (open) sendAll(fd, "\r\n");
                std::string answer;
                while (receive(fd, answer, 2s)) {
                }
                // Counts what the kernel took from send, which may include bytes the front had not
                // read yet.
                accepted[i] = sent;
                close(fd);
            });
        }
        std::thread sampler([&] {
            while (!done) {
                // The sampler is the only writer while it runs, so a separate load and store lose
                // no update.
                peak = std::max(peak.load(), front.rssMiB());
                std::this_thread::sleep_for(50ms);
            }
        });
        std::this_thread::sleep_for(300ms);
        double call = front.callMs();
        // The sampler runs until the floods have ended, so the peak covers them whole. The "after"
        // figure is read a second later.
        for (auto& t : floods) t.join();
        done = true;
        sampler.join();
        std::this_thread::sleep_for(1s);
        size_t total = 0;
        for (size_t a : accepted) total += a;
        fmt::print("  4 x 100 MB of 8 KB lines:     RSS {:6.1f} MiB before, {:6.1f} peak, {:6.1f} after; call {}; "
                   "{:.1f} MB taken of 400\n",
                   before, peak.load(), front.rssMiB(), ms(call), static_cast<double>(total) / 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a connection the front has closed then returns an error instead of ending the
    // bench.
    signal(SIGPIPE, SIG_IGN);
    measure(argc > 1 ? argv[1] : SALDEX_AGENT_WEB_PATH);
    return 0;
}
