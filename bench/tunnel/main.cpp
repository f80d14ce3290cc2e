// bench_tunnel: throughput, round trip and memory of our tunnel client on loopback,
// against direct loopback TCP, with the stand-in frp server (TLS + tcpMux) in a child process.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <fstream>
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    long rssBase = rssKb(getpid());
    std::thread([&] { backend(acc); }).detach();

    // Every client on one io thread, as in the agent.
    asio::io_context clientIo{1};
    auto idle = asio::make_work_guard(clientIo);
    std::thread runner([&] { clientIo.run(); });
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
        if (i == 0) rssBase = rssKb(getpid());
    }
    long rss10 = rssKb(getpid());

    // Loopback speed swings from run to run on a shared machine: direct and tunnel
    // alternate, and the medians of several rounds are compared.
    constexpr int kRounds = 5;
    std::vector<double> dDown, tDown, dUp, tUp;
    for (int r = 0; r < kRounds; ++r) {
        dDown.push_back(download(localPort));
        tDown.push_back(download(remotes[0]));
        dUp.push_back(upload(localPort));
        tUp.push_back(upload(remotes[0]));
    }
    auto [dP50, dP99] = roundTrips(localPort);
    auto [tP50, tP99] = roundTrips(remotes[0]);

    for (auto [name, direct, tunnel] : {std::tuple{"local end -> remote user", &dDown, &tDown},
                                        std::tuple{"remote user -> local end", &dUp, &tUp}}) {
        double d = median(*direct), t = median(*tunnel);
        fmt::print("bulk {}, 256 MiB, median of {}: direct {:.0f} MiB/s, tunnel {:.0f} MiB/s (range {:.0f}-{:.0f}), ratio {:.3f}\n",
                   name, kRounds, d, t, *std::min_element(tunnel->begin(), tunnel->end()),
                   *std::max_element(tunnel->begin(), tunnel->end()), t / d);
    }
    fmt::print("1 KiB round trip: direct p50 {:.1f} us p99 {:.1f} us; tunnel p50 {:.1f} us p99 {:.1f} us; added p50 {:.1f} us\n",
               dP50, dP99, tP50, tP99, tP50 - dP50);
    fmt::print("RSS per extra idle tunnel (9 beyond the first, one process): {:.0f} KiB\n", (rss10 - rssBase) / 9.0);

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
