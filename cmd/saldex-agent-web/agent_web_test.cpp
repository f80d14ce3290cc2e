#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn_posix.h"
#include "standin/frp_server.h"
#include "standin/mserver_standin.h"
#include "standin/service_standin.h"
#include "testutil/eventually.h"
#include "testutil/ports.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "webfront/testing_http.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace saldex::webfront::testing;

// saldex-agent-web as a child with its stdout on a pipe.
class AgentWeb {
public:
    explicit AgentWeb(std::vector<std::string> args = {}) {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 puts on
        // descriptor 1 does not carry the flag, so only its stdout stays open.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        saldex::platform::SpawnSetup setup;
        posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
        args.insert(args.begin(), SALDEX_AGENT_WEB_PATH);
        std::vector<char*> argv;
        // Pointers are taken only after the insert above, which moves the strings.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(setup.spawn(&pid_, SALDEX_AGENT_WEB_PATH, argv.data()), 0);
        // With the parent's write end closed, read reports end of file once the child has ended,
        // and firstLine need not wait out its limit.
        close(out[1]);
        stdout_ = out[0];
    }
    // A child that waitFor has reaped is not signalled again, since its process id may already
    // belong to another process. One still running is killed, so a failed test leaves none behind.
    ~AgentWeb() {
        close(stdout_);
        if (!ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The first line the program prints (its address), or "" when it prints none in time.
    std::string firstLine() {
        std::string out;
        while (out.find('\n') == std::string::npos) {
            if (!receiveFrom(out)) return "";
        }
        // Bytes read past the line end are dropped with the local buffer, so this works once for
        // each child.
        return out.substr(0, out.find('\n'));
    }
    void signal(int sig) { kill(pid_, sig); }
    // Exit status, -1 when killed by a signal, -2 when still running after the limit.
    int waitFor(std::chrono::milliseconds limit) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs, so it is polled until the limit.
        // After -2 the child stays unreaped, and the destructor kills it.
        if (!saldex::testutil::eventually([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, limit)) return -2;
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool receiveFrom(std::string& out) {
        pollfd p{stdout_, POLLIN, 0};
        char chunk[512];
        // The 10 s apply to each wait for more bytes, not to the whole line. Timeout, error and
        // end of file all give false.
        if (poll(&p, 1, 10000) <= 0) return false;
        ssize_t n = read(stdout_, chunk, sizeof chunk);
        if (n <= 0) return false;
        out.append(chunk, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int stdout_ = -1;
    bool ended_ = false;
};

// The program with the stand-in service as its Saldex, in a fresh user folder.
class AgentWebTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Started first, because its address goes into SALDEX_URL below.
        ASSERT_GT(standin.start(), 0);
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home / "config").string());
        env.set("SALDEX_URL", standin.url());
        env.set("OAUTH_CLIENT_ID", "agent");
        env.set("OAUTH_REDIRECT_PORT", std::to_string(saldex::testutil::freePort()));
        env.set("POHODA_EXE", std::nullopt);
        // No Secret Service: a sign-in here lasts for its run only and leaves nothing in the
        // test session's keyring, where the other programs' tests would restore it.
        env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
        old = std::filesystem::current_path();
        std::filesystem::current_path(home.path());
    }
    // Leaves the temporary folder while home still exists, since the fixture's members are
    // destroyed after TearDown.
    void TearDown() override { std::filesystem::current_path(old); }
    // Starts the program and reads the address it prints.
    void launch(AgentWeb& agent) {
        std::string url = agent.firstLine();
        std::smatch m;
        // The match refers into url, so url has to outlive m.
        ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))"))) << url;
        port = std::stoi(m[1]);
        token = m[2];
        self = "127.0.0.1:" + m[1].str();
    }
    // Built anew at each call from self and token, so it is right only after launch.
    Headers page() const { return {{"Host", self}, {"Origin", "http://" + self}, {"X-Saldex-Token", token}}; }

    // Declared before env and standin, so it is destroyed after both.
    saldex::testutil::TempDir home;
    saldex::testutil::ScopedEnv env;
    std::filesystem::path old;
    saldex::standin::ServiceStandin standin{
        json{{"oauth", {{"clientId", "agent"}, {"users", {{{"username", "demo"}, {"password", "demo"}}}}}}}};
    int port = 0;
    std::string token;
    std::string self;
};

TEST_F(AgentWebTest, RefusesForeignRequestsAndAnswersThePage) {
    AgentWeb agent;
    launch(agent);
    const std::string signIn = R"({"method":"loginWithPassword","args":["demo","demo"]})";
    std::string wrong = token;
    // Changes one digit and keeps the length and the hex form: "3f..." becomes "0f...", and
    // "0f..." becomes "1f...".
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    std::string announced = request("POST", "/api/call", page());
    // Placed right after the request line. It announces 10 * 1024 * 1024 = 10485760 bytes that are
    // never sent, so the 413 has to come from the header alone.
    announced.insert(announced.find("\r\n") + 2, "Content-Length: 10485760\r\n");
    struct Case {
        std::string name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"no token", request("POST", "/api/call", {{"Host", self}}, signIn), 403},
        {"wrong token", request("POST", "/api/call", {{"Host", self}, {"X-Saldex-Token", wrong}}, signIn), 403},
        {"another site",
         request("POST", "/api/call", {{"Host", self}, {"Origin", "http://evil.example"}, {"X-Saldex-Token", token}},
                 signIn),
         403},
        {"rebound name",
         request("POST", "/api/call", {{"Host", "evil.example:" + std::to_string(port)}, {"X-Saldex-Token", token}},
                 signIn),
         403},
        {"10 MiB body", announced, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roundTrip(port, c.bytes, 3s).status, c.status);
    }
    EXPECT_TRUE(standin.requests().empty()) << "a refused call reached the service";

    Answer right = roundTrip(port, request("POST", "/api/call", page(), R"({"method":"isAuthenticated","args":[]})"));
    EXPECT_EQ(right.status, 200);
    // With exceptions off, an unreadable body parses to a discarded value, so the comparison fails
    // and prints the body instead of throwing.
    EXPECT_EQ(json::parse(right.body, nullptr, false), json({{"result", false}})) << right.body;
    Answer index = roundTrip(port, request("GET", "/?token=" + token, {{"Host", self}}));
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<title>Saldex Agent</title>"), std::string::npos);
    EXPECT_EQ(connectTo(port, "127.0.0.2"), -1) << "reachable on another address";

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitFor(5s), 0);
}

// The sign-in's event reaches the page's stream; either signal ends the program with 0
// and closes the stream.
TEST_F(AgentWebTest, StreamsTheSignInAndEndsOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        AgentWeb agent;
        launch(agent);
        // Opened before the sign-in, so that the event it causes has a stream to arrive on.
        EventStream events(port, "/api/events?token=" + token, {{"Host", self}});
        ASSERT_EQ(events.head().rfind("HTTP/1.1 200", 0), 0u);
        Answer login = roundTrip(
            port, request("POST", "/api/call", page(), R"({"method":"loginWithPassword","args":["demo","demo"]})"));
        EXPECT_EQ(json::parse(login.body, nullptr, false), json({{"result", nullptr}})) << login.body;
        // The start-up's "signed out" may come first, when the stream opened before it, and
        // a notice that the sign-in is not remembered without a keyring.
        const json signedIn = {{"event", "auth:changed"}, {"payload", true}};
        std::optional<json> event;
        // Ends at the expected event or when next gives none. The comparison after the loop tells
        // the two apart.
        while ((event = events.next()) && *event != signedIn) {
            EXPECT_TRUE(*event == json({{"event", "auth:changed"}, {"payload", false}}) || (*event)["event"] == "notice")
                << *event;
        }
        EXPECT_EQ(event, signedIn);

        agent.signal(sig);
        EXPECT_EQ(agent.waitFor(5s), 0);
        EXPECT_TRUE(events.endsWithin(1s));
    }
}

// A switched-on tunnel reaches the page as it starts, and a signal stops it before the program ends.
TEST_F(AgentWebTest, StreamsATunnelAndStopsItOnSignal) {
    saldex::standin::FrpServer frp(saldex::standin::tlsServerOptions("frp"));
    ASSERT_GT(frp.start(0), 0);
    saldex::standin::MserverStandin mserver(json{{"ico", "111"}, {"user", "admin"}, {"password", "heslo"}});
    const int mserverPort = mserver.start(0);
    ASSERT_GT(mserverPort, 0);
    // The fixture carries both ports, so the two servers must be listening first.
    saldex::standin::ServiceStandin service(saldex::standin::oneTunnelFixture(frp.port(), mserverPort));
    ASSERT_GT(service.start(), 0);
    // Replaces the address from SetUp, and does so before the child starts.
    env.set("SALDEX_URL", service.url());

    AgentWeb agent;
    launch(agent);
    EventStream events(port, "/api/events?token=" + token, {{"Host", self}});
    ASSERT_EQ(events.head().rfind("HTTP/1.1 200", 0), 0u);
    auto call = [&](const std::string& body) {
        return json::parse(roundTrip(port, request("POST", "/api/call", page(), body)).body, nullptr, false);
    };
    EXPECT_EQ(call(R"({"method":"loginWithPassword","args":["demo","demo"]})"), json({{"result", nullptr}}));
    json activated = call(R"({"method":"activateTunnel","args":[10]})");
    EXPECT_EQ(activated["result"]["success"], true) << activated;
    auto tunnelState = [](const std::string& status) {
        return json{{"event", "tunnel:state"}, {"payload", {{"tunnelId", 10}, {"status", status}}}};
    };
    // Passes over other events, and those are gone: the search for "tunnel:attempt" below sees
    // only what follows "running". An empty result means that no further event came.
    auto nextTunnelState = [&] {
        std::optional<json> e;
        while ((e = events.next()) && (*e)["event"] != "tunnel:state") {
        }
        return e;
    };
    EXPECT_EQ(nextTunnelState(), tunnelState("starting"));
    EXPECT_EQ(nextTunnelState(), tunnelState("running"));
    ASSERT_TRUE(frp.waitLogins(1, 10s));
    // The client's login reaches the page too, so a failure told before it can be cleared.
    std::optional<json> attempt;
    while ((attempt = events.next()) && (*attempt)["event"] != "tunnel:attempt") {
    }
    ASSERT_TRUE(attempt);
    EXPECT_EQ((*attempt)["payload"]["tunnelId"], 10);
    EXPECT_EQ((*attempt)["payload"]["ok"], true);
    EXPECT_FALSE((*attempt)["payload"].contains("message")) << *attempt;

    agent.signal(SIGTERM);
    // The stream is read before the exit is awaited, and "stopped" must be the next state after
    // "running".
    EXPECT_EQ(nextTunnelState(), tunnelState("stopped"));
    EXPECT_EQ(agent.waitFor(5s), 0);
    EXPECT_TRUE(events.endsWithin(1s));
}

TEST_F(AgentWebTest, CommandLine) {
    {
        int wanted = saldex::testutil::freePort();
        AgentWeb agent({"--port", std::to_string(wanted)});
        launch(agent);
        EXPECT_EQ(port, wanted);
        // The port is taken now: a second run says so and ends.
        AgentWeb second({"--port", std::to_string(wanted)});
        // The first run must still hold the port here, so its signal comes after this check. A
        // taken port gives 1, while the wrong arguments below give 2.
        EXPECT_EQ(second.waitFor(5s), 1);
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitFor(5s), 0);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // The refused ones are a missing value, a value that is no number, a port above 65535 and an
    // option that this program does not take.
    const Case cases[] = {
        {{"--help"}, 0}, {{"--port"}, 2}, {{"--port", "x"}, 2}, {{"--port", "70000"}, 2}, {{"--minimized"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        AgentWeb agent(c.args);
        // Also returns when the child ends without printing, since its end of the pipe closes
        // then. The text is checked only for status 0.
        std::string first = agent.firstLine();
        EXPECT_EQ(agent.waitFor(5s), c.status);
        if (c.status == 0) {
            EXPECT_EQ(first.rfind("Použití:", 0), 0u) << first;
        }
    }
}

}  // namespace
