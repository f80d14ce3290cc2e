#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>
#include <fmt/format.h>

#include "frp/testing_support.h"
#include "platform/paths.h"
#include "testutil/eventually.h"
#include "testutil/ports.h"
#include "testutil/temp_dir.h"
#include "standin/frp_server.h"
#include "standin/test_certs.h"

namespace saldex::frp {
namespace {

using asio::ip::tcp;
using standin::FrpServer;
using standin::FrpServerOptions;
using testing::EchoServer;
using testing::RunningClient;
using testing::tomlPath;
using namespace std::chrono_literals;

struct Transport {
    bool tls;
    bool mux;
    bool firstByte;
};

FrpServerOptions serverOptions(std::string token, bool tls, bool mux) {
    FrpServerOptions o;
    o.token = std::move(token);
    o.tls = tls;
    o.tcpMux = mux;
    return o;
}

FrpServerOptions withCert(const standin::PemPair& cert) {
    FrpServerOptions o = serverOptions("s3cret", true, true);
    o.certPem = cert.cert;
    o.keyPem = cert.key;
    return o;
}

std::string clientToml(int serverPort, const Transport& t, int echoPort, const std::string& extra = "") {
    return fmt::format(R"(serverAddr = "127.0.0.1"
serverPort = {}
auth.token = "s3cret"
user = "agent"
metadatas = {{ company = "12" }}
transport.tls.enable = {}
transport.tls.disableCustomTLSFirstByte = {}
transport.tcpMux = {}
{}
[[proxies]]
name = "plain"
type = "tcp"
localPort = {}
[[proxies]]
name = "enc"
type = "tcp"
localPort = {}
transport.useEncryption = true
transport.useCompression = true
)",
                       serverPort, t.tls, !t.firstByte, t.mux, extra, echoPort, echoPort);
}

// frps, an echo service behind the tunnel and a started client, as most cases want them.
struct EchoTunnel {
    explicit EchoTunnel(const Transport& t)
        : server(serverOptions("s3cret", t.tls, t.mux)), client((server.start(), clientToml(server.port(), t, echo.port()))) {
        client.start();
    }
    FrpServer server;
    EchoServer echo;
    RunningClient client;
};

std::string roundTrip(int port, const std::string& text) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
    asio::write(s, asio::buffer(text));
    std::string back(text.size(), '\0');
    asio::read(s, asio::buffer(back));
    return back;
}

class Walkthrough : public ::testing::TestWithParam<Transport> {};

TEST_P(Walkthrough, LoginProxiesAndPiping) {
    const Transport t = GetParam();
    EchoTunnel tunnel(t);
    auto& [server, echo, client] = tunnel;

    int plain = server.waitProxy("agent.plain", 5s);
    int enc = server.waitProxy("agent.enc", 5s);
    ASSERT_GT(plain, 0);
    ASSERT_GT(enc, 0);
    EXPECT_EQ(roundTrip(plain, "hello mserver"), "hello mserver");
    EXPECT_EQ(roundTrip(enc, "hello encrypted and compressed"), "hello encrypted and compressed");
    // A second request uses a refilled pool.
    EXPECT_EQ(roundTrip(plain, std::string(100000, 'z')), std::string(100000, 'z'));

    auto logins = server.logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["version"], "0.70.1");
    EXPECT_EQ(logins[0]["user"], "agent");
    EXPECT_EQ(logins[0]["pool_count"], 1);
    EXPECT_EQ(logins[0]["metas"]["company"], "12");
    EXPECT_FALSE(logins[0].contains("run_id"));
    EXPECT_EQ(server.sawCustomFirstByte(), t.tls && t.firstByte);
    EXPECT_EQ(client.client().status().logins, 1);

    client.client().close();
    ASSERT_TRUE(client.waitDone(2s));
    EXPECT_TRUE(client.result()) << client.result().error().text();
}

INSTANTIATE_TEST_SUITE_P(Transports, Walkthrough,
                         ::testing::Values(Transport{false, false, false}, Transport{false, true, false},
                                           Transport{true, false, false}, Transport{true, true, false},
                                           Transport{true, true, true}),
                         [](const auto& info) {
                             return std::string(info.param.tls ? "Tls" : "Plain") + (info.param.mux ? "Mux" : "NoMux") +
                                    (info.param.firstByte ? "FirstByte" : "");
                         });

// close() returns once the session is torn down, so an io thread stopped right after (the
// agent's exit) leaves no session open at frps nor its memory behind.
TEST(Tunnel, CloseTearsDownBeforeTheIoThreadStops) {
    EchoTunnel tunnel(Transport{true, true, false});
    auto& [server, echo, client] = tunnel;
    ASSERT_GT(server.waitProxy("agent.plain", 5s), 0);
    client.client().close();
    client.stopIo();
    testutil::eventually([&] { return server.activeSessions() == 0; }, 3s);
    EXPECT_EQ(server.activeSessions(), 0);
}

// An address is dialled as it is; a name goes through the lookup, each address tried in turn.
TEST(Tunnel, ServerByNameAndByAddress) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        FrpServer server(serverOptions("s3cret", false, true));
        ASSERT_GT(server.start(), 0);
        EchoServer echo;
        std::string toml = clientToml(server.port(), Transport{false, true, false}, echo.port());
        toml.replace(toml.find("127.0.0.1"), 9, host);
        RunningClient client(toml);
        client.start();
        int plain = server.waitProxy("agent.plain", 5s);
        ASSERT_GT(plain, 0);
        EXPECT_EQ(roundTrip(plain, "hello " + host), "hello " + host);
        client.client().close();
        ASSERT_TRUE(client.waitDone(2s));
    }
}

// More than the 6 MiB window each way while the reader lags behind the writer:
// a client that overran the window would have its session killed by the peer.
TEST(Tunnel, BulkBothWaysWithSlowReader) {
    for (bool mux : {true, false}) {
        SCOPED_TRACE(mux ? "tcpMux" : "no tcpMux");
        EchoTunnel tunnel(Transport{true, mux, false});
        auto& [server, echo, client] = tunnel;
        int port = server.waitProxy("agent.plain", 5s);
        ASSERT_GT(port, 0);

        const std::size_t total = 64u << 20;
        std::string data(total, '\0');
        std::uint64_t x = 88172645463325252ull;
        for (std::size_t i = 0; i < total; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(data.data() + i, &x, 8);
        }
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
        asio::error_code writeEc, readEc;
        std::thread writer([&] { asio::write(s, asio::buffer(data), writeEc); });
        std::string back(total, '\0');
        std::size_t got = 0;
        // Small reads keep the reader the slower side, so windows fill up and must be waited for.
        while (got < total && !readEc) {
            std::size_t want = got < total / 2 ? 1024 : 256 * 1024;
            got += s.read_some(asio::buffer(back.data() + got, std::min(want, total - got)), readEc);
        }
        if (readEc) s.close();
        writer.join();
        EXPECT_FALSE(writeEc) << writeEc.message();
        ASSERT_FALSE(readEc) << readEc.message() << " after " << got << " bytes";
        EXPECT_TRUE(back == data);
        // A second later the burst is over and its buffers are let go; what follows still
        // goes through whole.
        std::this_thread::sleep_for(1200ms);
        const std::string after = "after the burst";
        asio::write(s, asio::buffer(after));
        std::string echoed(after.size(), '\0');
        asio::read(s, asio::buffer(echoed));
        EXPECT_EQ(echoed, after);
        EXPECT_EQ(client.client().status().logins, 1);
    }
}

TEST(Tunnel, TwoHundredConcurrentConnections) {
    EchoTunnel tunnel(Transport{true, true, false});
    auto& [server, echo, client] = tunnel;
    int port = server.waitProxy("agent.plain", 5s);
    ASSERT_GT(port, 0);
    asio::io_context io;
    std::vector<tcp::socket> socks;
    for (int i = 0; i < 200; ++i) {
        socks.emplace_back(io);
        socks.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
    }
    for (int i = 0; i < 200; ++i) asio::write(socks[static_cast<std::size_t>(i)], asio::buffer(fmt::format("conn {:04d}", i)));
    for (int i = 0; i < 200; ++i) {
        std::string back(9, '\0');
        asio::read(socks[static_cast<std::size_t>(i)], asio::buffer(back));
        EXPECT_EQ(back, fmt::format("conn {:04d}", i));
    }
}

TEST(Tunnel, LoginRefusedEndsRunWithTheServersText) {
    struct Case {
        const char* name;
        std::string refusal;
        std::string token;
        std::string cause;
    };
    const Case cases[] = {
        {"refused", "login refused by the stand-in", "s3cret", "login refused by the stand-in"},
        {"wrong token", "", "wrong", "token in login doesn't match token from configuration"},
    };
    for (const auto& c : cases) {
        FrpServer server(serverOptions(c.token, true, true));
        ASSERT_GT(server.start(), 0);
        server.refuseLogins(c.refusal);
        RunningClient client(clientToml(server.port(), Transport{true, true, false}, 1));
        client.start();
        ASSERT_TRUE(client.waitDone(5s)) << c.name;
        ASSERT_FALSE(client.result()) << c.name;
        EXPECT_EQ(client.result().error().text(),
                  "přihlášení k frp serveru selhalo: " + c.cause +
                      " (loginFailExit je zapnuté, další pokusy se nedělají)")
            << c.name;
    }
}

TEST(Tunnel, ConnectFailureWithLoginFailExit) {
    asio::io_context io;
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int port = closed.local_endpoint().port();
    closed.close();
    RunningClient client(clientToml(port, Transport{false, true, false}, 1));
    client.start();
    ASSERT_TRUE(client.waitDone(5s));
    ASSERT_FALSE(client.result());
    EXPECT_EQ(client.result().error().text().rfind("přihlášení k frp serveru selhalo: spojení s 127.0.0.1:", 0), 0u)
        << client.result().error().text();
}

// A failure thrown on the connection reaches the client's owner with its kind.
TEST(Tunnel, LoginFailExitKeepsTheFailuresKind) {
    asio::io_context io;
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int refusing = closed.local_endpoint().port();
    closed.close();
    // Listens, so connections complete in the kernel's backlog, and never answers.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    struct Case {
        const char* name;
        int port;
        core::ErrorKind kind;
    } cases[] = {
        {"nothing listens", refusing, core::ErrorKind::Unavailable},
        {"no answer to the login", silent.local_endpoint().port(), core::ErrorKind::DeadlineExceeded},
    };
    for (const auto& c : cases) {
        auto opt = RunningClient::fastOptions();
        opt.loginTimeout = 300ms;
        RunningClient client(clientToml(c.port, Transport{false, true, false}, 1), opt);
        client.start();
        ASSERT_TRUE(client.waitDone(5s)) << c.name;
        ASSERT_FALSE(client.result()) << c.name;
        EXPECT_EQ(client.result().error().kind(), c.kind) << c.name << ": " << client.result().error().text();
    }
}

TEST(Tunnel, DroppedSessionLogsInAgainWithTheSameRunId) {
    for (bool mux : {true, false}) {
        SCOPED_TRACE(mux ? "tcpMux" : "no tcpMux");
        EchoTunnel tunnel(Transport{true, mux, false});
        auto& [server, echo, client] = tunnel;
        ASSERT_GT(server.waitProxy("agent.plain", 5s), 0);
        std::string runId = client.client().status().runId;
        ASSERT_EQ(runId.size(), 16u);

        server.dropSessions();
        ASSERT_TRUE(server.waitLogins(2, 5s));
        EXPECT_EQ(server.logins()[1]["run_id"], runId);
        int port = server.waitProxy("agent.plain", 5s);
        ASSERT_GT(port, 0);
        EXPECT_EQ(roundTrip(port, "after the drop"), "after the drop");
        EXPECT_EQ(client.client().status().runId, runId);
    }
}

TEST(Tunnel, ServerSilentOnHeartbeatsIsLeftAndLoggedInAgain) {
    FrpServer server(serverOptions("s3cret", false, false));
    ASSERT_GT(server.start(), 0);
    EchoServer echo;
    RunningClient client(clientToml(server.port(), Transport{false, false, false}, echo.port(),
                                    "transport.heartbeatInterval = 1\ntransport.heartbeatTimeout = 2"));
    client.start();
    ASSERT_TRUE(server.waitLogins(1, 5s));
    server.ignorePings(true);
    ASSERT_TRUE(server.waitLogins(2, 10s));  // the silence passed the limit: a new session
    server.ignorePings(false);
    int remote = server.waitProxy("agent.plain", 5s);
    ASSERT_GT(remote, 0);
    EXPECT_EQ(roundTrip(remote, "after the silence"), "after the silence");
    EXPECT_FALSE(client.waitDone(50ms));
}

// Heartbeats the document leaves off go out in the wake-up of frps's own yamux ping, once three
// quarters of their interval have passed: with frps pinging every second and an interval of 6 s,
// the second goes with frps's ping at 5 s (on its own timer it would go at 6 s, or 7.5 s; with
// every ping of frps's, four would have gone by 4 s).
TEST(Tunnel, HeartbeatsLeftOffRideOnTheServersPings) {
    FrpServerOptions o = serverOptions("s3cret", false, true);
    o.keepaliveInterval = 1000ms;
    FrpServer server(o);
    ASSERT_GT(server.start(), 0);
    EchoServer echo;
    ClientOptions opt = RunningClient::fastOptions();
    opt.defaultPingInterval = 6000ms;
    RunningClient client(clientToml(server.port(), Transport{false, true, false}, echo.port()), opt);
    client.start();
    ASSERT_TRUE(server.waitLogins(1, 5s));
    auto loggedIn = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(loggedIn + 4000ms);
    EXPECT_EQ(server.controlPings(), 1);
    std::this_thread::sleep_until(loggedIn + 5600ms);
    EXPECT_EQ(server.controlPings(), 2);
}

TEST(Tunnel, SessionsDroppedAfterADelayComeBack) {
    FrpServer server(serverOptions("s3cret", true, true));
    ASSERT_GT(server.start(), 0);
    server.dropSessionsAfter(100ms);
    EchoServer echo;
    RunningClient client(clientToml(server.port(), Transport{true, true, false}, echo.port()));
    client.start();
    ASSERT_TRUE(server.waitLogins(3, 10s));
    server.dropSessionsAfter(0ms);
    auto logins = server.logins();
    EXPECT_EQ(logins[1]["run_id"], logins[2]["run_id"]);
    EXPECT_FALSE(client.waitDone(50ms));  // still running after repeated losses
}

TEST(Tunnel, KeepsRetryingUntilTheServerComesBack) {
    FrpServer server(serverOptions("s3cret", false, true));
    int port = server.start();
    ASSERT_GT(port, 0);
    server.stop();
    EchoServer echo;
    RunningClient client(clientToml(port, Transport{false, true, false}, echo.port(), "loginFailExit = false"));
    client.start();
    EXPECT_FALSE(client.waitDone(300ms));  // retrying, not returning
    ASSERT_EQ(server.start(port), port);   // the server restarts on the same port
    int remote = server.waitProxy("agent.plain", 10s);
    ASSERT_GT(remote, 0);
    EXPECT_EQ(roundTrip(remote, "back"), "back");
}

// Every attempt's outcome as the client's owner hears it.
class AttemptLog {
public:
    ClientOptions options() {
        ClientOptions o = RunningClient::fastOptions();
        o.onAttempt = [this](const Attempt& a) {
            std::lock_guard lock(mu_);
            all_.push_back(a);
            cv_.notify_all();
        };
        return o;
    }
    // Waits for an attempt after the first `after` that satisfies match; its index, or -1.
    int waitFor(std::size_t after, const std::function<bool(const Attempt&)>& match) {
        std::unique_lock lock(mu_);
        int found = -1;
        cv_.wait_for(lock, 10s, [&] {
            for (std::size_t i = after; i < all_.size(); ++i)
                if (match(all_[i])) return (found = static_cast<int>(i)) >= 0;
            return false;
        });
        return found;
    }
    std::vector<Attempt> all() {
        std::lock_guard lock(mu_);
        return all_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Attempt> all_;
};

// With loginFailExit off the client retries for ever: each failed attempt is told with its
// reason until a login succeeds, which is told too; a dropped session is told as renewed.
TEST(Tunnel, AttemptsAreToldWithTheirReasonUntilOneSucceeds) {
    struct Fixture {
        int port = testutil::freePort();
        std::unique_ptr<FrpServer> server;
        void serve(const std::string& token) {
            server.reset();
            server = std::make_unique<FrpServer>(serverOptions(token, false, true));
            ASSERT_EQ(server->start(port), port);
        }
    };
    struct Case {
        const char* name;
        std::string serverAddr;
        std::function<void(Fixture&)> fault;  // before the client starts
        std::string reason;                   // of the first failure, up to "{port}"
        std::function<void(Fixture&)> mend;   // empty: the fault stays
        bool loggedInFirst = false;
    };
    const Case cases[] = {
        {"wrong token", "127.0.0.1", [](Fixture& f) { f.serve("other"); },
         "frp server odmítl přihlášení: token in login doesn't match token from configuration",
         [](Fixture& f) { f.serve("s3cret"); }},
        {"the server's own refusal", "127.0.0.1",
         [](Fixture& f) {
             f.serve("s3cret");
             f.server->refuseLogins("too many clients");
         },
         "frp server odmítl přihlášení: too many clients", [](Fixture& f) { f.server->refuseLogins(""); }},
        {"nothing listens", "127.0.0.1", [](Fixture&) {}, "spojení s 127.0.0.1:{port} selhalo: spojení odmítnuto",
         [](Fixture& f) { f.serve("s3cret"); }},
        {"name does not resolve", "frps.saldex.invalid", [](Fixture&) {}, "adresu frps.saldex.invalid nelze přeložit: ",
         {}},
        {"session dropped", "127.0.0.1", [](Fixture& f) { f.serve("s3cret"); }, "Obnovuji spojení… (přerušeno: ",
         [](Fixture&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.fault(f);
        AttemptLog log;
        std::string doc = clientToml(f.port, Transport{false, true, false}, 1, "loginFailExit = false");
        doc.replace(doc.find("127.0.0.1"), 9, c.serverAddr);
        RunningClient client(doc, log.options());
        client.start();
        std::size_t from = 0;
        if (c.loggedInFirst) {
            int ok = log.waitFor(0, [](const Attempt& a) { return a.ok; });
            ASSERT_EQ(ok, 0);
            EXPECT_EQ(log.all()[0].reason, "");
            f.server->dropSessions();
            from = 1;
        }
        std::string reason = c.reason;
        if (auto at = reason.find("{port}"); at != std::string::npos) reason.replace(at, 6, std::to_string(f.port));
        int failed = log.waitFor(from, [](const Attempt& a) { return !a.ok; });
        ASSERT_GE(failed, 0);
        EXPECT_EQ(log.all()[failed].reason.rfind(reason, 0), 0u) << log.all()[failed].reason;
        if (!c.mend) {
            // It keeps trying, and tells each try.
            EXPECT_GE(log.waitFor(failed + 1, [](const Attempt& a) { return !a.ok; }), 0);
            EXPECT_FALSE(client.waitDone(0ms));
            continue;
        }
        c.mend(f);
        int ok = log.waitFor(failed + 1, [](const Attempt& a) { return a.ok; });
        ASSERT_GT(ok, failed);
        EXPECT_EQ(log.all()[ok].reason, "");
        // Nothing was told as a success before it.
        for (int i = failed; i < ok; ++i) EXPECT_FALSE(log.all()[i].ok);
        EXPECT_GT(f.server->waitProxy("agent.plain", 5s), 0);
    }
}

// What the client knows of itself, for a diagnosis: each proxy as frps answered it, the
// session's start, and what the work connections carried; the owner hears each change of
// the registered set while the client is open.
TEST(Tunnel, StatusTellsProxiesSessionAndTraffic) {
    const int port = testutil::freePort();
    auto serve = [&](const std::string& refuseEnc) {
        auto s = std::make_unique<FrpServer>(serverOptions("s3cret", false, true));
        if (!refuseEnc.empty()) s->refuseProxy("agent.enc", refuseEnc);
        EXPECT_EQ(s->start(port), port);
        return s;
    };
    std::mutex mu;
    std::vector<bool> told;
    auto toldNow = [&] {
        std::lock_guard lock(mu);
        return told;
    };
    ClientOptions opt = RunningClient::fastOptions();
    opt.onRegistered = [&](bool all) {
        std::lock_guard lock(mu);
        told.push_back(all);
    };
    EchoServer echo;
    RunningClient client(clientToml(port, Transport{false, true, false}, echo.port(), "loginFailExit = false"), opt);
    using Proxy = ClientStatus::ProxyStatus;
    auto proxies = [&] {
        std::vector<std::tuple<std::string, std::string, bool, std::string>> out;
        for (const Proxy& p : client.client().status().proxies) out.emplace_back(p.name, p.type, p.registered, p.error);
        return out;
    };
    using Row = std::tuple<std::string, std::string, bool, std::string>;
    const std::string refusal = "frp server odmítl proxy: proxy [agent.enc] is not allowed";

    // Before the start: every proxy of the document (sorted by name, as the loaded document
    // keeps them), none registered, no session.
    EXPECT_EQ(proxies(), (std::vector<Row>{{"enc", "tcp", false, ""}, {"plain", "tcp", false, ""}}));
    EXPECT_FALSE(client.client().status().connectedSince);

    auto server = serve("proxy [agent.enc] is not allowed");
    auto before = std::chrono::system_clock::now();
    client.start();
    const std::vector<Row> oneRefused{{"enc", "tcp", false, refusal}, {"plain", "tcp", true, ""}};
    ASSERT_TRUE(testutil::eventually([&] { return proxies() == oneRefused; }, 10s)) << ::testing::PrintToString(proxies());
    auto st = client.client().status();
    EXPECT_TRUE(st.connected);
    ASSERT_TRUE(st.connectedSince);
    EXPECT_GE(*st.connectedSince, before);
    EXPECT_LE(*st.connectedSince, std::chrono::system_clock::now());
    EXPECT_EQ(toldNow(), std::vector<bool>{false});  // plain came, enc is missing
    EXPECT_EQ(st.workConnections, 0u);
    EXPECT_EQ(st.bytesToLocal, 0u);

    // Bytes through one work connection, each way.
    int plain = server->waitProxy("agent.plain", 5s);
    ASSERT_GT(plain, 0);
    EXPECT_EQ(roundTrip(plain, std::string(3000, 'q')), std::string(3000, 'q'));
    EXPECT_EQ(roundTrip(plain, "hi"), "hi");
    ASSERT_TRUE(testutil::eventually([&] {
        auto s = client.client().status();
        return s.workConnections == 2 && s.bytesToLocal == 3002 && s.bytesFromLocal == 3002;
    }, 10s));

    // frps gone: no session, nothing registered; the refusal and the counters stay.
    server.reset();
    ASSERT_TRUE(testutil::eventually([&] { return !client.client().status().connected; }, 10s));
    st = client.client().status();
    EXPECT_FALSE(st.connectedSince);
    EXPECT_EQ(proxies(), (std::vector<Row>{{"enc", "tcp", false, refusal}, {"plain", "tcp", false, ""}}));
    EXPECT_EQ(st.workConnections, 2u);
    EXPECT_EQ(st.bytesFromLocal, 3002u);
    EXPECT_EQ(toldNow(), (std::vector<bool>{false, false}));

    // Back, and willing: both registered, the refusal gone, a new session start.
    auto afterDrop = std::chrono::system_clock::now();
    server = serve("");
    const std::vector<Row> both{{"enc", "tcp", true, ""}, {"plain", "tcp", true, ""}};
    ASSERT_TRUE(testutil::eventually([&] { return proxies() == both; }, 10s)) << ::testing::PrintToString(proxies());
    ASSERT_TRUE(client.client().status().connectedSince);
    EXPECT_GE(*client.client().status().connectedSince, afterDrop);
    EXPECT_EQ(toldNow(), (std::vector<bool>{false, false, false, true}));

    // Closed: nothing more is told, though every proxy is gone.
    client.client().close();
    ASSERT_TRUE(client.waitDone(5s));
    EXPECT_EQ(toldNow().size(), 4u);
    EXPECT_FALSE(client.client().status().connectedSince);
    EXPECT_EQ(proxies(), (std::vector<Row>{{"enc", "tcp", false, ""}, {"plain", "tcp", false, ""}}));
}

TEST(Tunnel, CloseAtAnyMoment) {
    // Before start: the client ends at once without error.
    {
        RunningClient client(clientToml(1, Transport{false, true, false}, 1));
        client.client().close();
        client.client().close();
        client.start();
        ASSERT_TRUE(client.waitDone(1s));
        EXPECT_TRUE(client.result());
    }
    // While logging in to a server that never answers.
    {
        FrpServer server(serverOptions("s3cret", true, true));
        ASSERT_GT(server.start(), 0);
        server.stall(true);
        RunningClient client(clientToml(server.port(), Transport{true, true, false}, 1));
        client.start();
        EXPECT_FALSE(client.waitDone(200ms));
        client.client().close();
        ASSERT_TRUE(client.waitDone(1s));
        EXPECT_TRUE(client.result());
    }
    // While piping: the user's connection ends too, and a second Close is harmless.
    {
        EchoTunnel tunnel(Transport{true, true, false});
        auto& [server, echo, client] = tunnel;
        int port = server.waitProxy("agent.plain", 5s);
        ASSERT_GT(port, 0);
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
        asio::write(s, asio::buffer(std::string("ping")));
        std::string back(4, '\0');
        asio::read(s, asio::buffer(back));
        client.client().close();
        ASSERT_TRUE(client.waitDone(1s));
        EXPECT_TRUE(client.result());
        asio::error_code ec;
        char c;
        s.read_some(asio::buffer(&c, 1), ec);
        EXPECT_TRUE(ec);  // EOF or reset: the tunnel is gone
        client.client().close();
    }
}

// The agent runs every client on one io thread: a client destroyed while its connections
// still pipe must not take the others down, and whatever it left ends there by itself.
TEST(Tunnel, ClientsShareOneIoThreadAndOutliveTheirOwners) {
    FrpServer a(serverOptions("s3cret", true, true)), b(serverOptions("s3cret", true, true));
    ASSERT_GT(a.start(), 0);
    ASSERT_GT(b.start(), 0);
    EchoServer echo;
    asio::io_context io{1};
    auto idle = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto make = [&](int serverPort) {
        auto cfg = parseClientConfig(clientToml(serverPort, Transport{true, true, false}, echo.port()),
                                     [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
        auto c = Client::create(io, *cfg, "test.toml", RunningClient::fastOptions());
        EXPECT_TRUE(c && (*c)->start());
        return std::move(*c);
    };
    auto first = make(a.port());
    auto second = make(b.port());
    int pa = a.waitProxy("agent.plain", 5s), pb = b.waitProxy("agent.plain", 5s);
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);

    asio::io_context local;
    tcp::socket s(local);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(pa)));
    asio::write(s, asio::buffer(std::string("ping")));
    std::string back(4, '\0');
    asio::read(s, asio::buffer(back));
    first.reset();  // its coroutines are still on the io thread
    EXPECT_EQ(roundTrip(pb, "still"), "still");
    asio::error_code ec;
    char c;
    s.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec);  // the first tunnel is gone

    second.reset();
    idle.reset();
    runner.join();  // returns once every coroutine of both clients has ended
}

TEST(Tunnel, CertificateVerificationWithTrustedCa) {
    auto ca = standin::makeCa("Stand-in CA");
    auto other = standin::makeCa("Other CA");
    auto leaf = standin::makeCertificate({"127.0.0.1", "frp.localhost"}, &ca);
    testutil::TempDir dir;
    auto caFile = dir / "ca.pem", otherFile = dir / "other.pem";
    std::ofstream(caFile) << ca.cert;
    std::ofstream(otherFile) << other.cert;
    struct Case {
        const char* name;
        std::string extra;
        bool ok;
        const char* reason = "";
    };
    const Case cases[] = {
        {"trusted CA, IP name", "transport.tls.trustedCaFile = " + tomlPath(caFile), true},
        {"trusted CA, server name", "transport.tls.trustedCaFile = " + tomlPath(caFile) + "\ntransport.tls.serverName = \"frp.localhost\"", true},
        {"trusted CA, wrong name", "transport.tls.trustedCaFile = " + tomlPath(caFile) + "\ntransport.tls.serverName = \"elsewhere.localhost\"", false,
         "certificate verify failed: hostname mismatch"},
        {"other CA", "transport.tls.trustedCaFile = " + tomlPath(otherFile), false,
         "certificate verify failed: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        FrpServer server(withCert(leaf));
        ASSERT_GT(server.start(), 0);
        EchoServer echo;
        RunningClient client(clientToml(server.port(), Transport{true, true, false}, echo.port(), c.extra));
        client.start();
        if (c.ok) {
            EXPECT_GT(server.waitProxy("agent.plain", 5s), 0) << c.name;
            continue;
        }
        ASSERT_TRUE(client.waitDone(5s)) << c.name;
        ASSERT_FALSE(client.result()) << c.name;
        EXPECT_NE(client.result().error().text().find(std::string("TLS se serverem selhalo: ") + c.reason), std::string::npos)
            << c.name << ": " << client.result().error().text();
    }
}

// Files named by the document are read only when they are regular files of at
// most 1 MiB, so a file that never ends cannot exhaust the client's memory. Each
// refusal names the key and the path.
TEST(Tunnel, TlsFilesMustBeRegularFilesOfBoundedSize) {
    testing::TlsFiles f;
    const auto big = f.dir / "big.pem";
    std::ofstream(big) << f.authority.cert << std::string(1 << 20, '\n');
    const auto missing = std::filesystem::path("/nonexistent/ca.pem");
    // The document's UTF-8 names the file; Windows would read a narrow path in the ANSI code page.
    const auto czech = f.dir / "Účetní autorita.pem";
    std::filesystem::copy_file(f.ca, czech);
    testing::expectCreate({
        {"all regular", testing::TlsFiles::toml(f.ca, f.cert, f.key), ""},
        {"CA in a Czech-named file", testing::TlsFiles::toml(czech, f.cert, f.key), ""},
        {"missing CA", "transport.tls.trustedCaFile = " + tomlPath(missing) + "\n",
         "transport.tls.trustedCaFile: soubor „" + platform::pathToUtf8(missing) + "\" nelze otevřít"},
        {"CA over 1 MiB", testing::TlsFiles::toml(big, f.cert, f.key),
         "transport.tls.trustedCaFile: soubor „" + platform::pathToUtf8(big) + "\" je větší"},
    });
}

}  // namespace
}  // namespace saldex::frp
