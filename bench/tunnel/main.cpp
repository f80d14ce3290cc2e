// bench_tunnel: throughput, round trip and memory of our tunnel client on loopback,
// against direct loopback TCP, with the stand-in frp server (TLS + tcpMux) in a child process;
// the client's CPU time per MiB each way beside frpc's and beside the AES-128-GCM floor.
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "frp/client.h"
#include "frp/config.h"
#include "standin/frp_server.h"

using namespace saldex;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBulk = 256u << 20;

// The local end: 'D' sends kBulk bytes, 'U' reads kBulk bytes and answers one byte, 'E' echoes 1 KiB messages.
void backend(tcp::acceptor& acc) {
    for (;;) {
        auto s = std::make_shared<tcp::socket>(acc.accept());
        s->set_option(tcp::no_delay(true));
        std::thread([s] {
            try {
                char mode;
                asio::read(*s, asio::buffer(&mode, 1));
                std::vector<char> buf(256 * 1024, 'b');
                if (mode == 'D') {
                    for (std::size_t sent = 0; sent < kBulk; sent += buf.size()) asio::write(*s, asio::buffer(buf));
                } else if (mode == 'U') {
                    std::size_t got = 0;
                    while (got < kBulk) got += s->read_some(asio::buffer(buf));
                    asio::write(*s, asio::buffer("k", 1));
                } else {
                    for (;;) {
                        asio::read(*s, asio::buffer(buf.data(), 1024));
                        asio::write(*s, asio::buffer(buf.data(), 1024));
                    }
                }
            } catch (const std::exception&) {
            }
        }).detach();
    }
}

tcp::socket dial(asio::io_context& io, int port) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
    s.set_option(tcp::no_delay(true));
    return s;
}

double download(int port) {
    asio::io_context io;
    auto s = dial(io, port);
    auto t0 = Clock::now();
    asio::write(s, asio::buffer("D", 1));
    std::vector<char> buf(256 * 1024);
    std::size_t got = 0;
    while (got < kBulk) got += s.read_some(asio::buffer(buf));
    return kBulk / std::chrono::duration<double>(Clock::now() - t0).count() / (1 << 20);
}

double upload(int port) {
    asio::io_context io;
    auto s = dial(io, port);
    auto t0 = Clock::now();
    asio::write(s, asio::buffer("U", 1));
    std::vector<char> buf(256 * 1024, 'u');
    for (std::size_t sent = 0; sent < kBulk; sent += buf.size()) asio::write(s, asio::buffer(buf));
    char k;
    asio::read(s, asio::buffer(&k, 1));
    return kBulk / std::chrono::duration<double>(Clock::now() - t0).count() / (1 << 20);
}

std::pair<double, double> roundTrips(int port) {
    asio::io_context io;
    auto s = dial(io, port);
    asio::write(s, asio::buffer("E", 1));
    std::vector<char> buf(1024, 'r');
    std::vector<double> us;
    for (int i = 0; i < 3000; ++i) {
        auto t0 = Clock::now();
        asio::write(s, asio::buffer(buf));
        asio::read(s, asio::buffer(buf));
        if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// CPU time (user and system) the thread has used, in ms.
double cpuMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The floor of a TLS byte: AES-128-GCM on 1 MiB buffers with OpenSSL's EVP, in ms CPU per MiB.
double aesGcmMsPerMiB(bool encrypt) {
    constexpr int kMiB = 256;
    std::vector<unsigned char> in(1 << 20, 'x'), out((1 << 20) + 16);
    unsigned char key[16] = {1}, iv[12] = {2}, tag[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    double t0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kMiB; ++i) {
        int n = 0;
        EVP_CipherInit_ex2(ctx, gcm, key, iv, encrypt ? 1 : 0, nullptr);
        // Decryption is timed without a matching tag: the work is the same, only the final check fails.
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        EVP_CipherFinal_ex(ctx, out.data() + n, &n);
    }
    double ms = (cpuMs(CLOCK_THREAD_CPUTIME_ID) - t0) / kMiB;
    EVP_CIPHER_free(gcm);
    EVP_CIPHER_CTX_free(ctx);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Bytes the allocator hands out now, from its arenas and from mmap.
long heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How often the thread has gone to sleep and been woken, as the kernel counts it.
long sleeps(pid_t tid) {
    std::ifstream in(fmt::format("/proc/self/task/{}/status", tid));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

long rssKb(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool waitListening(int port) {
    for (int i = 0; i < 500; ++i) {
        asio::io_context io;
        tcp::socket s(io);
        asio::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string doc(int serverPort, const std::string& name, int localPort, int remotePort) {
    return fmt::format("serverAddr = \"127.0.0.1\"\nserverPort = {}\nauth.token = \"bench\"\n[[proxies]]\nname = \"{}\"\n"
                       "type = \"tcp\"\nlocalPort = {}\nremotePort = {}\n",
                       serverPort, name, localPort, remotePort);
}

}  // namespace

int main() {
    // The server runs in a child so that its memory is not counted as the client's.
    int serverPort = freePort();
    pid_t child = fork();
    if (child == 0) {
        standin::FrpServerOptions o;
        o.token = "bench";
        o.tls = true;
        o.tcpMux = true;
        standin::FrpServer server(o);
        if (server.start(serverPort) < 0) _exit(1);
        pause();
        _exit(0);
    }
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int localPort = acc.local_endpoint().port();
    if (!waitListening(serverPort)) {
        fmt::print(stderr, "stand-in frp server did not start\n");
        return 1;
    }
    long rssBase = rssKb(getpid()), heapBase = heapInUse();
    std::thread([&] { backend(acc); }).detach();

    // Every client on one io thread, as in the agent.
    asio::io_context clientIo{1};
    auto idle = asio::make_work_guard(clientIo);
    std::promise<pid_t> runnerTid;
    std::thread runner([&] {
        runnerTid.set_value(gettid());
        pthread_setname_np(pthread_self(), "client-io");  // for a profiler
        clientIo.run();
    });
    const pid_t clientTid = runnerTid.get_future().get();
    clockid_t clientCpu{};
    pthread_getcpuclockid(runner.native_handle(), &clientCpu);
    std::vector<std::unique_ptr<frp::Client>> clients;
    std::vector<int> remotes;
    for (int i = 0; i < 10; ++i) {
        int remote = freePort();
        auto cfg = frp::parseClientConfig(doc(serverPort, fmt::format("t{}", i), localPort, remote));
        auto c = frp::Client::create(clientIo, std::move(*cfg), "bench.toml");
        if (!c) {
            fmt::print(stderr, "{}\n", c.error().text());
            return 1;
        }
        clients.push_back(std::move(*c));
        (void)clients.back()->start();  // fails only on a second start
        if (!waitListening(remote)) return 1;
        remotes.push_back(remote);
        if (i == 0) {
            rssBase = rssKb(getpid());
            heapBase = heapInUse();
        }
    }
    long rss10 = rssKb(getpid()), heap10 = heapInUse();

    // Loopback speed swings from run to run on a shared machine: direct and tunnel
    // alternate, and the medians of several rounds are compared.
    constexpr int kRounds = 5;
    std::vector<double> dDown, tDown, dUp, tUp, cpuDown, cpuUp, sleepsDown, sleepsUp;
    // The client's io thread's CPU time per MiB through the tunnel, which does not depend on
    // how busy the machine is the way the throughput does.
    // Its sleeps per MiB tell a round in which it kept up and waited for data from one in which
    // it never caught up.
    auto timed = [&](std::vector<double>& cpu, std::vector<double>& slept, double (*transfer)(int)) {
        double c0 = cpuMs(clientCpu);
        long w0 = sleeps(clientTid);
        double speed = transfer(remotes[0]);
        constexpr double kMiB = kBulk >> 20;
        cpu.push_back((cpuMs(clientCpu) - c0) / kMiB);
        slept.push_back(static_cast<double>(sleeps(clientTid) - w0) / kMiB);
        return speed;
    };
    for (int r = 0; r < kRounds; ++r) {
        dDown.push_back(download(localPort));
        tDown.push_back(timed(cpuDown, sleepsDown, download));
        dUp.push_back(upload(localPort));
        tUp.push_back(timed(cpuUp, sleepsUp, upload));
    }
    auto [dP50, dP99] = roundTrips(localPort);
    auto [tP50, tP99] = roundTrips(remotes[0]);

    fmt::print("load average {}", slurp("/proc/loadavg"));
    // frpc 0.70 on the same kind of transfer, measured in ms CPU per MB (10^6 bytes), pull and
    // push; here per MiB, as ours.
    constexpr double kMiBPerMB = 1048576.0 / 1e6;
    constexpr double kGoPullMs = 1.01 * kMiBPerMB, kGoPushMs = 1.15 * kMiBPerMB;
    const double encryptFloor = aesGcmMsPerMiB(true), decryptFloor = aesGcmMsPerMiB(false);
    for (auto [name, direct, tunnel, cpu, slept, goMs, floor] :
         {std::tuple{"pull: local end -> remote user", &dDown, &tDown, &cpuDown, &sleepsDown, kGoPullMs, encryptFloor},
          std::tuple{"push: remote user -> local end", &dUp, &tUp, &cpuUp, &sleepsUp, kGoPushMs, decryptFloor}}) {
        double d = median(*direct), t = median(*tunnel), ms = median(*cpu);
        fmt::print("bulk {}, 256 MiB, median of {}: direct {:.0f} MiB/s, tunnel {:.0f} MiB/s (range {:.0f}-{:.0f}), ratio {:.3f}\n",
                   name, kRounds, d, t, *std::min_element(tunnel->begin(), tunnel->end()),
                   *std::max_element(tunnel->begin(), tunnel->end()), t / d);
        fmt::print("  client CPU {:.2f} ms/MiB (range {:.2f}-{:.2f}); frpc {:.2f}, ratio {:.2f} (goal 0.70); "
                   "AES-128-GCM floor {:.2f}, {:.1f}x the floor\n",
                   ms, *std::min_element(cpu->begin(), cpu->end()), *std::max_element(cpu->begin(), cpu->end()), goMs,
                   ms / goMs, floor, ms / floor);
        std::string rounds;
        for (std::size_t r = 0; r < cpu->size(); ++r)
            rounds += fmt::format("\n    {:.2f} ms/MiB, {:.0f} MiB/s, {:.1f} sleeps/MiB", (*cpu)[r], (*tunnel)[r], (*slept)[r]);
        fmt::print("  rounds of the client's io thread:{}\n", rounds);
    }
    fmt::print("1 KiB round trip: direct p50 {:.1f} us p99 {:.1f} us; tunnel p50 {:.1f} us p99 {:.1f} us; added p50 {:.1f} us\n",
               dP50, dP99, tP50, tP99, tP50 - dP50);
    fmt::print("per extra idle tunnel (9 beyond the first, one process): RSS {:.0f} KiB, heap in use {:.0f} KiB\n",
               (rss10 - rssBase) / 9.0, (heap10 - heapBase) / 9.0 / 1024);

    // saldex-tunnel itself, idle with one tunnel.
    int remote = freePort();
    std::string path = fmt::format("/tmp/bench-tunnel-{}.toml", getpid());
    std::ofstream(path) << doc(serverPort, "solo", localPort, remote);
    pid_t tun = fork();
    if (tun == 0) {
        execl(SALDEX_TUNNEL_EXE, "saldex-tunnel", "-c", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (waitListening(remote)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fmt::print("saldex-tunnel idle with one tunnel: RSS {} KiB\n", rssKb(tun));
    }
    kill(tun, SIGTERM);
    waitpid(tun, nullptr, 0);
    std::remove(path.c_str());

    clients.clear();
    clientIo.stop();
    runner.join();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
