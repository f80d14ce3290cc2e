#include "webfront/web_front.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/service.h"
#include "app/testing_internals.h"
#include "secrets/memory_store.h"
#include "standin/frp_server.h"
#include "standin/service_standin.h"
#include "testutil/eventually.h"
#include "testutil/ports.h"
#include "testutil/temp_dir.h"
#include "webfront/testing_http.h"
#include "webui/webui.h"

namespace saldex::webfront {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::EventStream;
using testing::Headers;
using testing::request;
using testing::roundTrip;

const std::string kToken(64, 'a');
constexpr size_t kMaxBody = 4096;
const std::string kSignIn = R"({"method":"loginWithPassword","args":["demo","demo"]})";

// A real Service behind the front, signing in at the stand-in service (which answers the
// token request after a second, so that a call can be seen to wait while others answer).
class WebFrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            if (req.path == "/token") tokenAsked = true;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        ASSERT_GT(standin.start(), 0);
        auto cfg = std::make_shared<config::Config>();
        cfg->saldexUrl = standin.url();
        cfg->oauthClientId = "agent";
        cfg->oauthRedirectPort = testutil::freePort();
        svc = app::Service::create(cfg, app::Service::Deps{std::make_shared<secrets::MemoryStore>(), tmp / "state.json"});
        ops = std::make_unique<bridge::Operations>(svc);
        front = std::make_shared<WebFront>(*ops, kToken, Options{0, 100ms, kMaxBody});
        auto p = front->start();
        ASSERT_TRUE(p) << p.error().text();
        port = *p;
        self = fmt::format("127.0.0.1:{}", port);
        svc->setShell(front);
    }
    void TearDown() override {
        svc->shutdown();
        front->stop();
    }
    // What the page sends: its address as Host and Origin, the token in the header.
    Headers page() const { return {{"Host", self}, {"Origin", "http://" + self}, {"X-Saldex-Token", kToken}}; }
    Answer call(const std::string& body) { return roundTrip(port, request("POST", "/api/call", page(), body)); }
    std::string eventsTarget() const { return "/api/events?token=" + kToken; }

    testutil::TempDir tmp;
    standin::ServiceStandin standin{json{
        {"oauth",
         {{"clientId", "agent"}, {"users", {{{"username", "demo"}, {"password", "demo"}}}}, {"tokenDelayMs", 1000}}}}};
    // The sign-in's token request reached the stand-in (which answers it a second later).
    std::atomic<bool> tokenAsked = false;
    std::shared_ptr<app::Service> svc;
    std::unique_ptr<bridge::Operations> ops;
    std::shared_ptr<WebFront> front;
    int port = 0;
    std::string self;
};

// Whatever does not come from the page the agent printed is refused before anything runs:
// no token or a wrong one, another site's Origin, a Host that is not this address (a
// rebound DNS name), a body over the limit. None of the sign-ins below reaches the service.
TEST_F(WebFrontTest, RefusesWhatDoesNotComeFromThePage) {
    std::string wrongToken = kToken;
    wrongToken.back() = 'b';
    const std::string cookie = fmt::format("saldex-token-{}=", port);
    struct Case {
        std::string name;
        std::string bytes;
        int status;
    };
    auto post = [&](Headers h, const std::string& body = kSignIn) { return request("POST", "/api/call", h, body); };
    // The page's call head with one more header line and no body.
    auto headWith = [&](const std::string& line) {
        std::string bytes = request("POST", "/api/call", page());
        return bytes.insert(bytes.find("\r\n") + 2, line + "\r\n");
    };
    std::string manyLines = "X-Line: 0";
    for (int i = 1; i <= 100; ++i) manyLines += fmt::format("\r\nX-Line: {}", i);
    const Case cases[] = {
        {"no token", post({{"Host", self}}), 403},
        {"wrong token", post({{"Host", self}, {"X-Saldex-Token", wrongToken}}), 403},
        {"token too short", post({{"Host", self}, {"X-Saldex-Token", kToken.substr(1)}}), 403},
        {"wrong token in the address", post({{"Host", self}}).replace(14, 0, "?token=" + wrongToken), 403},
        {"wrong cookie", post({{"Host", self}, {"Cookie", cookie + wrongToken}}), 403},
        {"cookie of another port",
         post({{"Host", self}, {"Cookie", fmt::format("saldex-token-{}={}", port + 1, kToken)}}), 403},
        {"page without token", request("GET", "/", {{"Host", self}}), 403},
        {"events without token", request("GET", "/api/events", {{"Host", self}}), 403},
        {"another site", post({{"Host", self}, {"Origin", "http://evil.example"}, {"X-Saldex-Token", kToken}}), 403},
        {"another port",
         post({{"Host", self}, {"Origin", fmt::format("http://127.0.0.1:{}", port + 1)}, {"X-Saldex-Token", kToken}}),
         403},
        {"opaque origin", post({{"Host", self}, {"Origin", "null"}, {"X-Saldex-Token", kToken}}), 403},
        {"rebound name", post({{"Host", fmt::format("evil.example:{}", port)}, {"X-Saldex-Token", kToken}}), 403},
        {"localhost", post({{"Host", fmt::format("localhost:{}", port)}, {"X-Saldex-Token", kToken}}), 403},
        {"no Host", post({{"X-Saldex-Token", kToken}}), 403},
        {"two Hosts", post({{"Host", self}, {"Host", "evil.example"}, {"X-Saldex-Token", kToken}}), 403},
        {"body over the limit", post(page(), std::string(kMaxBody + 1, ' ') + kSignIn), 413},
        // Only the head is sent: the refusal must not wait for 10 MiB to arrive.
        {"10 MiB announced", headWith("Content-Length: 10485760"), 413},
        {"length not given", headWith("Transfer-Encoding: chunked"), 411},
        {"length not a number", headWith("Content-Length: 1e3"), 400},
        // The front and anything before it could read two different requests from the same bytes.
        {"two different lengths", headWith("Content-Length: 5\r\nContent-Length: 6"), 400},
        {"too many header lines", headWith(manyLines), 431},
        {"not a request", "NONSENSE\r\n\r\n", 400},
        {"line without a name", headWith(": x"), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = roundTrip(port, c.bytes, 3s);
        EXPECT_EQ(a.status, c.status) << c.bytes.substr(0, 300);
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(a.body.empty());
        EXPECT_EQ(a.body.find(kToken), std::string::npos);
    }
    EXPECT_TRUE(standin.requests().empty()) << "a refused call reached the service";
    EXPECT_FALSE(svc->isAuthenticated());
}

TEST_F(WebFrontTest, AnswersCallsWithTheirResultOrTheirError) {
    struct Case {
        std::string body;
        int status;
        json answer;
    };
    const Case cases[] = {
        {R"({"method":"isAuthenticated","args":[]})", 200, {{"result", false}}},
        {R"({"method":"isAuthenticated"})", 200, {{"result", false}}},
        {R"({"method":"getSettings","args":[]})", 200, {{"result", svc->getSettings()}}},
        {R"({"method":"noSuchThing","args":[]})", 200, {{"error", "neznámá operace „noSuchThing\""}}},
        {R"({"method":"setAutostart","args":["yes"]})",
         200,
         {{"error", "operace „setAutostart\", argument 1: má být pravdivostní hodnota, je text"}}},
        {R"({"args":[]})", 400, {{"error", "neplatný požadavek: očekávám JSON objekt s \"method\""}}},
        {std::string(40, '[') + std::string(40, ']'),
         400,
         {{"error", "neplatný požadavek: JSON je vnořený hlouběji než 32 úrovní"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Answer a = call(c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(json::parse(a.body, nullptr, false), c.answer) << a.body;
    }
}

// A call that waits for the network holds up nobody: another call answers meanwhile.
TEST_F(WebFrontTest, CallsAnswerInAnyOrder) {
    std::atomic<bool> signedIn = false;
    Answer login;
    std::thread slow([&] {
        login = call(kSignIn);
        signedIn = true;
    });
    ASSERT_TRUE(testutil::eventually([&] { return tokenAsked.load(); }, 5s)) << "the sign-in never reached the service";
    Answer settings = call(R"({"method":"getSettings","args":[]})");
    EXPECT_FALSE(signedIn) << "the second call waited for the first";
    slow.join();
    EXPECT_EQ(settings.status, 200);
    EXPECT_TRUE(json::parse(settings.body).contains("result")) << settings.body;
    EXPECT_EQ(json::parse(login.body), json({{"result", nullptr}})) << login.body;
    EXPECT_TRUE(svc->isAuthenticated());
}

// The first load carries the token in its address; the page's own files then come with the
// cookie set by that load, and every answer carries the page's policy as a header too.
TEST_F(WebFrontTest, ServesThePageAndItsFilesWithTheirTypes) {
    Answer index = roundTrip(port, request("GET", "/?token=" + kToken, {{"Host", self}}));
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(index.header("Set-Cookie"),
              fmt::format("saldex-token-{}={}; Path=/; HttpOnly; SameSite=Strict", port, kToken));
    EXPECT_EQ(index.header("X-Content-Type-Options"), "nosniff");
    std::smatch meta;
    ASSERT_TRUE(std::regex_search(index.body, meta, std::regex(R"re(Content-Security-Policy"\s+content="([^"]+)")re")));
    auto policy = index.header("Content-Security-Policy");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->rfind(meta[1].str(), 0), 0u) << "header: " << *policy << "\nmeta: " << meta[1];

    std::smatch script;
    ASSERT_TRUE(std::regex_search(index.body, script, std::regex(R"re(src="\./(assets/[^"]+\.js)")re")));
    const Headers withCookie = {{"Host", self}, {"Cookie", fmt::format("other=1; saldex-token-{}={}", port, kToken)}};
    Answer js = roundTrip(port, request("GET", "/" + script[1].str(), withCookie));
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_FALSE(js.header("Set-Cookie"));
    EXPECT_GT(js.body.size(), 1000u);
    // The cookie alone, as a browser sends it when the page has no other.
    const Headers onlyCookie = {{"Host", self}, {"Cookie", fmt::format("saldex-token-{}={}", port, kToken)}};
    EXPECT_EQ(roundTrip(port, request("GET", "/" + script[1].str(), onlyCookie)).status, 200);
    EXPECT_EQ(roundTrip(port, request("GET", "/nope.js", withCookie)).status, 404);
    EXPECT_EQ(roundTrip(port, request("GET", "/../index.html", withCookie)).status, 404);
}

// Events reach every open stream as {event, payload}: the sign-in's, and a tunnel's from
// the manager's start to its stop at shutdown(); stopping the front ends the streams.
TEST_F(WebFrontTest, StreamsCarryTheEvents) {
    standin::FrpServerOptions frpOptions;
    frpOptions.token = "t";
    standin::FrpServer frps(frpOptions);
    ASSERT_GT(frps.start(0), 0);

    EventStream a(port, eventsTarget(), {{"Host", self}});
    EventStream b(port, "/api/events", {{"Host", self}, {"Cookie", fmt::format("saldex-token-{}={}", port, kToken)}});
    for (auto* s : {&a, &b}) {
        std::string head = s->head();
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
        EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    }
    ASSERT_EQ(json::parse(call(kSignIn).body), json({{"result", nullptr}}));
    tunnel::StartOptions tunnel;
    tunnel.tunnelId = 7;
    tunnel.frpcToml = fmt::format(
        "serverAddr = \"127.0.0.1\"\nserverPort = {}\nauth.token = \"t\"\ntransport.tls.enable = false\n"
        "[[proxies]]\nname = \"m\"\ntype = \"tcp\"\nlocalPort = 9\nremotePort = 0\n",
        frps.port());
    ASSERT_TRUE(app::ServiceInternals::tunnels(*svc).start(tunnel));
    for (auto* s : {&a, &b}) {
        EXPECT_EQ(s->next(), json({{"event", "auth:changed"}, {"payload", true}}));
        EXPECT_EQ(s->next(), json({{"event", "tunnel:state"}, {"payload", {{"status", "starting"}, {"tunnelId", 7}}}}));
        EXPECT_EQ(s->next(), json({{"event", "tunnel:state"}, {"payload", {{"status", "running"}, {"tunnelId", 7}}}}));
    }
    svc->shutdown();
    for (auto* s : {&a, &b}) {
        // The client's login ("tunnel:attempt") and its proxy's registration may come first.
        auto stopped = s->next();
        while (stopped && ((*stopped)["event"] == "tunnel:attempt" || (*stopped)["event"] == "tunnel:registered"))
            stopped = s->next();
        ASSERT_TRUE(stopped);
        EXPECT_EQ((*stopped)["payload"]["status"], "stopped");
    }
    // Idle streams get keep-alive comments.
    std::this_thread::sleep_for(250ms);
    front->stop();
    for (auto* s : {&a, &b}) {
        EXPECT_TRUE(s->endsWithin(3s)) << "the stream stays open after stop";
        EXPECT_NE(s->received().find(": keep-alive\n\n"), std::string::npos);
    }
    EXPECT_EQ(front->streams(), 0u);
    frps.stop();
}

// A browser that goes away is noticed by the next keep-alive and its stream let go; while
// the few allowed streams are open, a further one is refused rather than taking the
// threads that calls need.
TEST_F(WebFrontTest, StreamsOfGoneBrowsersAreLetGo) {
    std::vector<std::unique_ptr<EventStream>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<EventStream>(port, eventsTarget(), Headers{{"Host", self}}));
        ASSERT_EQ(open.back()->head().rfind("HTTP/1.1 200", 0), 0u);
    }
    EXPECT_EQ(front->streams(), 4u);
    EXPECT_EQ(roundTrip(port, request("GET", eventsTarget(), {{"Host", self}})).status, 503);
    EXPECT_EQ(call(R"({"method":"isAuthenticated"})").status, 200);

    open[0]->closeNow();
    open[1]->closeNow();
    ASSERT_TRUE(testutil::eventually([&] { return front->streams() <= 2; }, 5s))
        << "closed streams are still held: " << front->streams();
    EventStream again(port, eventsTarget(), {{"Host", self}});
    EXPECT_EQ(again.head().rfind("HTTP/1.1 200", 0), 0u);
}

// Clients that never finish their request head hold no part of the front: while 20 of
// them trickle header lines, a call with the token is answered, and they are cut off when
// the head's time is up however regularly they send. Each of four clients sending an endless
// head of 8 KB lines is refused at the cap (431, or a closed connection) and no more is read
// from it, so neither it nor its memory grows with what it sends.
TEST_F(WebFrontTest, SlowAndEndlessHeadsHoldNeitherTheFrontNorItsMemory) {
    const std::string line = "X-Slow: 1\r\n";
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(testing::connectTo(port));
        ASSERT_GE(slow.back(), 0);
        ASSERT_TRUE(testing::sendAll(slow.back(), "GET / HTTP/1.1\r\nHost: " + self + "\r\n" + line));
    }
    Answer answered = roundTrip(port, request("POST", "/api/call", page(), R"({"method":"isAuthenticated"})"));
    EXPECT_EQ(answered.status, 200) << "a call got no answer while slow clients held their connections";
    EXPECT_EQ(json::parse(answered.body, nullptr, false), json({{"result", false}})) << answered.body;
    // They were all still there, waiting for their heads, when the call was answered.
    for (int fd : slow) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "a slow client's connection ended before the call was answered";
        EXPECT_TRUE(testing::sendAll(fd, line));
    }
    // A line every half second does not keep one open past the head's time (5 s).
    const int trickler = slow.front();
    bool closed = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !closed && std::chrono::steady_clock::now() < until;) {
        if (!testing::sendAll(trickler, line)) {
            closed = true;
            break;
        }
        pollfd p{trickler, POLLIN, 0};
        char c = 0;
        closed = poll(&p, 1, 500) > 0 && recv(trickler, &c, 1, 0) <= 0;
    }
    EXPECT_TRUE(closed) << "a client trickling its head kept its connection for 20 s";
    for (int fd : slow) close(fd);

    // 100 MiB offered per client; the head's cap is 16 KiB.
    constexpr size_t kOffered = 100u << 20;
    struct Flood {
        size_t sent = 0;
        bool refused = false;
        std::string answer;
    };
    std::vector<Flood> floods(4);
    std::vector<std::thread> flooders;
    for (auto& flood : floods) {
        flooders.emplace_back([&, f = &flood] {
            int fd = testing::connectTo(port);
            if (fd < 0) return;
            // A server that stops reading without closing shows as a send that waits too long.
            timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            const std::string chunk = "X-Flood: " + std::string(8192 - 11, 'a') + "\r\n";
            std::string start = "GET / HTTP/1.1\r\nHost: " + self + "\r\n";
            f->refused = !testing::sendAll(fd, start);
            while (!f->refused && f->sent < kOffered) {
                ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    f->refused = true;
                } else {
                    f->sent += static_cast<size_t>(n);
                }
            }
            while (testing::receive(fd, f->answer, 1s)) {
            }
            close(fd);
        });
    }
    for (auto& t : flooders) t.join();
    for (const auto& f : floods) {
        EXPECT_TRUE(f.refused) << "the front read all " << f.sent << " bytes of an endless head";
        // What the kernel's buffers take on both sides, far below what was offered.
        EXPECT_LT(f.sent, kOffered / 8);
        if (!f.answer.empty()) {
            EXPECT_EQ(f.answer.rfind("HTTP/1.1 431 ", 0), 0u) << f.answer.substr(0, 200);
        }
    }
    EXPECT_EQ(call(R"({"method":"isAuthenticated"})").status, 200);
}

// A request for many ranges of one file is answered with no more than the file.
TEST_F(WebFrontTest, ManyRangesGiveAtMostTheFile) {
    std::string_view largest;
    for (auto path : webui::paths()) {
        if (webui::find(path)->bytes.size() > webui::find(largest).value_or(webui::Asset{}).bytes.size()) largest = path;
    }
    ASSERT_FALSE(largest.empty());
    const size_t size = webui::find(largest)->bytes.size();
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 1500; ++i) ranges += ",0-";
    Answer a = roundTrip(port, request("GET", "/" + std::string(largest), {{"Host", self}, {"Range", ranges}, {"X-Saldex-Token", kToken}}));
    ASSERT_TRUE(a.status == 200 || a.status == 206) << a.status;
    EXPECT_LE(a.body.size(), size);
    if (a.status == 200) {
        EXPECT_EQ(a.body, webui::find(largest)->bytes);
    }
}

TEST_F(WebFrontTest, ServesOnlyOnTheLoopbackAddress) {
    EXPECT_EQ(testing::connectTo(port, "127.0.0.2"), -1);
    int fd = testing::connectTo(port, "127.0.0.1");
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST(WebFrontToken, IsFreshEachRun) {
    auto a = newToken(), b = newToken();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}"))) << *a;
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace saldex::webfront
