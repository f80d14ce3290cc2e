// The HTTP layer over real loopback connections: plain and TLS servers, a server that
// never answers, one that drops the connection, and ports nobody listens on.
#include "http/client.h"

#include <asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "core/signal.h"
#include "standin/test_certs.h"
#include "testutil/ports.h"
#include "testutil/recording_proxy.h"
#include "testutil/scoped_env.h"
#include "testutil/server_thread.h"
#include "testutil/temp_dir.h"

namespace saldex::http {
namespace {

using namespace std::chrono_literals;
using core::Context;
using core::ErrorKind;

// An httplib server on a loopback port, run on its own thread.
template <class Server = httplib::Server>
class Served {
public:
    // Forwards whatever the server type needs: nothing for plain HTTP, certificate and key paths
    // for SSLServer. A bare "Served s;" picks the default httplib::Server.
    template <class... Args>
    explicit Served(Args&&... args) : srv_(std::forward<Args>(args)...) {}
    ~Served() { stop(); }
    Server& server() { return srv_; }
    // Routes are registered through server() before this call. The port is known only once it
    // returns, so url() and port() mean nothing earlier; until then port_ is 0.
    int start() { return port_ = serving_.start(srv_); }
    void stop() { serving_.stop(); }
    std::string url(std::string_view scheme = "http") const { return fmt::format("{}://127.0.0.1:{}", scheme, port_); }
    int port() const { return port_; }

private:
    Server srv_;
    testutil::ServerThread serving_;
    int port_ = 0;
};

// A handler that holds its answer until the test ends, and says when a request arrived.
struct Held {
    core::Signal release;
    core::Signal entered;
    // Lets a waiting handler go when the test leaves early. Tests declare Held after its server,
    // so this runs before the server's own destructor, and stopping need not sit out the handler's
    // 60 s.
    ~Held() { release.fire(); }
    void install(httplib::Server& s, const std::string& path) {
        // The handler owns its Signal objects instead of pointing into this struct. The tests rely
        // on those sharing state with the members: a fire() on one side has to be seen by a wait()
        // on the other.
        s.Get(path, [release = release, entered = entered](const httplib::Request&, httplib::Response& res) {
            entered.fire();
            // The bound ends the handler even if nobody fires release; the client would then get
            // "late" as an ordinary answer.
            release.wait(Context::withTimeout(Context::background(), 60s));
            res.set_content("late", "text/plain");
        });
    }
};

// Accepts connections, reads what comes, and closes without a word.
class Dropper {
public:
    // Port 0 lets the system choose. The first accept is queued before the thread starts, because
    // io_.run() returns at once when it has no work.
    Dropper() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return although an accept is still pending. Only after the join is it
    // certain that no handler uses the members about to be destroyed.
    ~Dropper() {
        io_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
            // Returning here without queuing another accept ends the chain.
            if (ec) return;
            auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
            auto buf = std::make_shared<std::array<char, 4096>>();
            // Reading first lets the client get its request out, so what it sees is a lost answer
            // and not a failed connect. The lambda's copies of sock and buf keep both alive until
            // the read completes; nothing else holds them once this handler returns.
            sock->async_read_some(asio::buffer(*buf), [sock, buf](std::error_code, size_t) { sock->close(); });
            accept();
        });
    }
    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

TEST(Send, CarriesMethodHeadersAndBodyAndReturnsTheAnswer) {
    Served s;
    s.server().Patch("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        // Echoes method, header and body in one string, so a single comparison checks all that was
        // sent. The status 201 differs from the default 200 to show that it is passed on.
        res.set_content(req.method + " " + req.get_header_value("X-Probe") + " " + req.body, "text/plain");
    });
    s.start();
    // The body holds a letter outside ASCII, so its length in bytes differs from its length in
    // characters: "tělo" is 4 letters but 5 bytes in UTF-8.
    Request req{.method = "PATCH", .url = s.url() + "/echo", .body = "tělo"};
    req.setHeader("X-Probe", "a");
    req.setHeader("x-probe", "b");  // replaces, whatever the case
    ASSERT_EQ(req.headers.size(), 1u);
    auto got = send(Context::background(), req);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->body, "PATCH b tělo");
}

// Each way a transfer fails, with the kind callers branch on and the text users read.
TEST(Send, EachTransportFailureHasItsKindAndWording) {
    Served slow;
    Held held;
    held.install(slow.server(), "/slow");
    // 5000 bytes, well over the 1024 that the capped request below allows.
    slow.server().Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(5000, '#'), "text/plain"); });
    slow.start();

    Served other;
    other.server().Post("/token", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    other.start();
    Served redirecting;
    redirecting.server().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
        // 307 obliges a client to repeat the method and body, so following it would hand the
        // password to the other server. That server does answer POST /token, so a followed
        // redirect would come back as a success and fail the test.
        res.status = 307;
        res.set_header("Location", other.url() + "/token");
    });
    redirecting.start();

    testutil::TempDir dir;
    // Self-signed, but issued for the very address requested, so the refusal can only be about
    // trust and not about a name mismatch.
    auto pem = standin::makeCertificate({"127.0.0.1"});
    std::ofstream(dir / "cert.pem") << pem.cert;
    std::ofstream(dir / "key.pem") << pem.key;
    Served<httplib::SSLServer> tls((dir / "cert.pem").string().c_str(), (dir / "key.pem").string().c_str());
    tls.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    tls.start();

    Dropper dropper;
    // Picked while the servers above hold their ports, so it cannot be one of theirs.
    const int closed = testutil::freePort();

    struct Case {
        const char* name;
        Request req;
        Context ctx;
        ErrorKind kind;
        std::string text;
    };
    // The 10 s default is far above what a loopback failure takes; it only keeps a case that goes
    // wrong from hanging the run.
    auto get = [](std::string url, std::chrono::milliseconds timeout = 10s) {
        return Request{.url = std::move(url), .timeout = timeout};
    };
    Request capped = get(slow.url() + "/big");
    capped.maxBody = 1024;
    // Same host, different port: that alone makes the target another origin. A POST body is enough
    // to count as a secret here, with no Authorization header needed.
    Request secret{.method = "POST", .url = redirecting.url() + "/token", .body = "password=x"};
    Request secretPartial = secret;
    secretPartial.partialBody = true;  // the redirect's status line is still no answer
    const std::string refused =
        "přesměrování na jiný server „" + other.url() + "\" odmítnuto: přihlašovací údaje se posílají jen službě";
    // Both time limits give DeadlineExceeded and differ only in wording: the request's own timeout
    // names the server and the milliseconds, the context's deadline does not. The unknown host
    // ends in .invalid, a top-level domain reserved so that it never resolves.
    const Case cases[] = {
        {"refused", get(fmt::format("http://127.0.0.1:{}/", closed)), Context::background(), ErrorKind::Unavailable,
         fmt::format("spojení odmítnuto: 127.0.0.1:{}", closed)},
        {"unknown host", get("http://nenalezen.invalid/"), Context::background(), ErrorKind::Unavailable,
         "server nenalezen: nenalezen.invalid"},
        {"our time limit", get(slow.url() + "/slow", 200ms), Context::background(), ErrorKind::DeadlineExceeded,
         fmt::format("server neodpověděl do 200 ms: 127.0.0.1:{}", slow.port())},
        {"caller's deadline", get(slow.url() + "/slow"), Context::withTimeout(Context::background(), 200ms),
         ErrorKind::DeadlineExceeded, "vypršel časový limit"},
        {"dropped", get(fmt::format("http://127.0.0.1:{}/", dropper.port())), Context::background(),
         ErrorKind::Unavailable, fmt::format("spojení přerušeno: 127.0.0.1:{}", dropper.port())},
        {"untrusted certificate", get(tls.url("https") + "/"), Context::background(), ErrorKind::Other,
         "certifikát serveru není důvěryhodný: 127.0.0.1"},
        {"malformed address", get("not a url"), Context::background(), ErrorKind::InvalidInput,
         "neplatná adresa „not a url\""},
        {"answer over the cap", capped, Context::background(), ErrorKind::Other, "odpověď je větší než 1024 B"},
        {"secret to another origin", secret, Context::background(), ErrorKind::Other, refused},
        {"secret to another origin, partial body", secretPartial, Context::background(), ErrorKind::Other, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = send(c.ctx, c.req);
        // An unexpected success ends the whole test, not just this case, since there is no error
        // to inspect; the status is printed to help.
        ASSERT_FALSE(got) << got->status;
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_EQ(got.error().text(), c.text);
    }
    other.stop();
}

TEST(Send, ACancelEndsATransferInFlightAtOnce) {
    Served s;
    Held held;
    held.install(s.server(), "/slow");
    s.start();
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([&] {
        // Waits until the handler runs, so the cancel hits a transfer that is waiting for its
        // answer and not one still connecting. Should the request never arrive, the wait gives up
        // after 20 s and the cancel still ends the test.
        held.entered.wait(Context::withTimeout(Context::background(), 20s));
        // Past libcurl's own early timers (connection set-up), so that only the cancel can wake it.
        std::this_thread::sleep_for(1s);
        ctx.cancel();
    });
    // No deadline but a cancel can end this before the server's hour.
    auto got = send(ctx, Request{.url = s.url() + "/slow", .timeout = 1h});
    // Joined before the first ASSERT: an early return with a joinable thread would terminate the
    // process.
    canceller.join();
    EXPECT_FALSE(held.release.fired());  // the server still holds its answer
    // If the cancel were ignored, the handler would give up after its 60 s and answer "late", and
    // this check would fail.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(got.error().text(), "operace byla zrušena");
}

TEST(Send, AnEndedContextSendsNothing) {
    Served s;
    // Atomic because the handler counts on a server thread while the test reads it here.
    std::atomic<int> hits{0};
    s.server().Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    s.start();
    auto cancelled = Context::withCancel(Context::background());
    // Cancelled before send() is called, so the kind must come from the context alone; the zero
    // count below shows that the server was not asked.
    cancelled.cancel();
    EXPECT_TRUE(send(cancelled, Request{.url = s.url() + "/"}).error().is(ErrorKind::Cancelled));
    EXPECT_EQ(hits, 0);
}

TEST(Send, APartialBodyIsCutAtTheCapAndKeepsItsStatus) {
    Served s;
    s.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(std::string(5000, '#'), "text/plain");
    });
    s.start();
    // With partialBody the cap cuts instead of failing: 1000 of the 5000 bytes come back as a
    // success. The same kind of oversized answer without the flag is an error in the failure table
    // above. A 500 is likewise an answer, not a transport error.
    Request req{.url = s.url() + "/big", .maxBody = 1000, .partialBody = true};
    auto got = send(Context::background(), req);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 500);
    EXPECT_EQ(got->body, std::string(1000, '#'));
}

TEST(Send, RedirectsWithinTheOriginOrWithoutSecretsAreFollowed) {
    // Started before the server that redirects to it, since the Location needs its port, and
    // declared first so that it outlives the handler holding a reference to it.
    Served target;
    target.server().Get("/there", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    });
    target.start();
    Served s;
    // This redirect changes the port and so the origin. It is followed because the request carries
    // neither a body nor credentials.
    s.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target.url() + "/there"); });
    s.server().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/there", 307); });
    s.server().Get("/there", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    });
    s.start();

    auto away = send(Context::background(), Request{.url = s.url() + "/away"});
    ASSERT_TRUE(away) << away.error().text();
    EXPECT_EQ(away->body, "auth=");
    Request here{.url = s.url() + "/here"};
    // Here the redirect is relative and stays on the same origin, so the header must travel along
    // to /there.
    here.setHeader("Authorization", "Bearer t");
    auto got = send(Context::background(), here);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body, "auth=Bearer t");
}

// The environment's proxy, which libcurl reads by itself, and its NO_PROXY beside our
// loopback rule. The server is reached by a name that resolves nowhere: only the
// recording proxy, which takes every target to 127.0.0.1, finds it.
TEST(Send, TheEnvironmentsProxyCarriesRequestsExceptThoseItsListNames) {
    Served s;
    s.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("přes proxy", "text/plain"); });
    s.start();
    const std::string named = fmt::format("http://service.saldex.invalid:{}/", s.port());
    const std::string notFound = "server nenalezen: service.saldex.invalid";
    testutil::ScopedEnv env;
    // Clears what the machine running the test may have set. HTTP_PROXY is not on the list because
    // libcurl deliberately reads that variable in lower case only.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.set(name, std::nullopt);

    struct Case {
        const char* name;
        const char* noProxy;  // NO_PROXY, or nullptr for none
        std::string url;
        bool direct;
        std::string want;  // the answer's body, or the error's text
        bool viaProxy;
    };
    // NO_PROXY entries match whole domains: "saldex.invalid" also covers service.saldex.invalid,
    // which then fails to resolve because the request goes direct. In the loopback case the body
    // is the same with or without a proxy, so only the recorded targets tell the two apart.
    const Case cases[] = {
        {"through the proxy", nullptr, named, false, "přes proxy", true},
        {"a host of another name in NO_PROXY", "other.cz", named, false, "přes proxy", true},
        {"NO_PROXY names the domain", "other.cz,saldex.invalid", named, false, notFound, false},
        {"a direct request", nullptr, named, true, notFound, false},
        {"loopback is direct", nullptr, s.url() + "/", false, "přes proxy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh proxy for each case, so its list of targets starts out empty.
        testutil::RecordingProxy proxy;
        env.set("http_proxy", proxy.url());
        env.set("NO_PROXY", c.noProxy ? std::optional<std::string>(c.noProxy) : std::nullopt);
        Request req{.url = c.url, .timeout = 10s};
        req.direct = c.direct;
        auto got = send(Context::background(), req);
        EXPECT_EQ(got ? got->body : got.error().text(), c.want);
        EXPECT_EQ(proxy.targets(), c.viaProxy ? std::vector<std::string>{named} : std::vector<std::string>{});
    }
}

TEST(KindOfStatus, Table) {
    const std::pair<int, ErrorKind> cases[] = {
        {400, ErrorKind::InvalidInput},     {401, ErrorKind::Unauthenticated}, {403, ErrorKind::PermissionDenied},
        {404, ErrorKind::NotFound},         {408, ErrorKind::DeadlineExceeded}, {422, ErrorKind::InvalidInput},
        {500, ErrorKind::Other},            {501, ErrorKind::Unimplemented},   {503, ErrorKind::Unavailable},
        {504, ErrorKind::DeadlineExceeded},
    };
    // Related statuses share a kind: 400 and 422 are both InvalidInput, 408 and 504 both
    // DeadlineExceeded. 500 becomes Other, while 501 and 503 have kinds of their own. The status
    // is streamed so that a failure names its row.
    for (const auto& [status, kind] : cases) EXPECT_EQ(kindOfStatus(status), kind) << status;
}

}  // namespace
}  // namespace saldex::http
