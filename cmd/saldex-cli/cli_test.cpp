#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "testutil/eventually.h"
#include "testutil/ports.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

extern char** environ;

namespace {

using nlohmann::json;

// saldex-cli (or another program) as a child with pipes on stdin and stdout (stderr too
// when asked), in a fresh user folder so no real state file or .env is involved.
class Cli {
public:
    enum class Stderr { Own, IntoStdout };
    explicit Cli(const std::vector<std::string>& args, Stderr err = Stderr::Own, std::string program = SALDEX_CLI_PATH) {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (err == Stderr::IntoStdout) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Cli() {
        if (stdin_ >= 0) close(stdin_);
        close(stdout_);
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void closeStdin() {
        close(stdin_);
        stdin_ = -1;
    }
    // The next line of output, or "" when none comes within the wait.
    std::string readLine(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[4096];
            ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    std::string readAll() {
        std::string all = buf_;
        char chunk[4096];
        ssize_t n;
        while ((n = read(stdout_, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
        return all;
    }
    void signal(int sig) { kill(pid_, sig); }
    bool running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Exit status, or -1 when killed by a signal.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Exit status, -1 when killed by a signal, or -2 when still running after the limit.
    int waitFor(std::chrono::milliseconds limit) {
        int status = 0;
        if (!saldex::testutil::eventually([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, limit)) return -2;
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    bool waited_ = false;
    std::string buf_;
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", (home / "config").string());
        env.set("HOME", home.path().string());
        for (const char* k : {"SALDEX_URL", "OAUTH_CLIENT_ID", "OAUTH_CLIENT_SECRET", "OAUTH_REDIRECT_PORT", "POHODA_EXE"})
            env.set(k, std::nullopt);
        old = std::filesystem::current_path();
        std::filesystem::current_path(home.path());
    }
    void TearDown() override { std::filesystem::current_path(old); }
    saldex::testutil::TempDir home;
    saldex::testutil::ScopedEnv env;
    std::filesystem::path old;
};

TEST_F(CliTest, CallPrintsTheResultOrTheError) {
    {
        Cli cli({"call", "isAuthenticated"});
        cli.closeStdin();
        EXPECT_EQ(cli.readAll(), "false\n");
        EXPECT_EQ(cli.wait(), 0);
    }
    {
        Cli cli({"call", "activateTunnel", "12"});
        EXPECT_EQ(cli.readAll(), "");  // the error goes to stderr
        EXPECT_EQ(cli.wait(), 1);
    }
    {
        Cli cli({"call", "activateTunnel", "{not json"});
        EXPECT_EQ(cli.wait(), 2);
    }
    {
        Cli cli({"frobnicate"});
        EXPECT_EQ(cli.wait(), 2);
    }
}

TEST_F(CliTest, CallKeepsControlCharactersOffTheTerminal) {
    Cli cli({"call", "\x1b]0;pwned\x07\x1b[2J"}, Cli::Stderr::IntoStdout);
    std::string out = cli.readAll();
    EXPECT_EQ(cli.wait(), 1);
    EXPECT_EQ(out, "neznámá operace „\\x1b]0;pwned\\x07\\x1b[2J\"\n");
}

// A service address that would carry the password in clear is named at start, and the
// sign-in is refused with the same text.
TEST_F(CliTest, PlainHttpToAnotherMachineIsRefusedAtStart) {
    env.set("SALDEX_URL", "http://saldex.example");
    Cli cli({"call", "loginWithPassword", "\"demo\"", "\"demo\""}, Cli::Stderr::IntoStdout);
    std::string out = cli.readAll();
    EXPECT_EQ(cli.wait(), 1);
    const std::string why = "nešifrované spojení se službou „saldex.example\"";
    EXPECT_EQ(out.rfind("saldex-cli: " + why, 0), 0u) << out;
    EXPECT_NE(out.find("\n", out.find(why) + 1), std::string::npos);
    EXPECT_NE(out.find(why, out.find('\n')), std::string::npos) << "the sign-in answers with the same reason: " << out;
}

TEST_F(CliTest, HelpAndOperationShapes) {
    for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {SALDEX_CLI_PATH, {"--help"}}, {SALDEX_AGENT_PATH, {"--help"}}, {SALDEX_AGENT_PATH, {"-h", "--minimized"}}}) {
        Cli cli(args, Cli::Stderr::Own, program);
        EXPECT_EQ(cli.readAll().rfind("Použití:", 0), 0u) << program;
        EXPECT_EQ(cli.wait(), 0) << program;
    }
    Cli verbose({"operations", "--verbose"});
    std::string out = verbose.readAll();
    EXPECT_EQ(verbose.wait(), 0);
    EXPECT_NE(out.find("\nstartMserver <name: text>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\ntestConnection <settings: objekt {\"tunnelId\": celé číslo"), std::string::npos) << out;
}

// The README's list of operations is the table's own description, so it cannot drift.
TEST_F(CliTest, ReadmeListsEveryOperationAsTheTableDescribesIt) {
    Cli verbose({"operations", "--verbose"});
    std::string want = verbose.readAll();
    ASSERT_EQ(verbose.wait(), 0);
    std::ifstream readme(SALDEX_README_PATH);
    std::string line, listed;
    bool inside = false;
    while (std::getline(readme, line)) {
        if (line == "<!-- /operations -->") break;
        if (inside && !line.empty()) listed += line.substr(line.rfind("    ", 0) == 0 ? 4 : 0) + "\n";
        if (line == "<!-- operations -->") inside = true;
    }
    EXPECT_EQ(listed, want) << "paste the output of `saldex-cli operations --verbose` into README.md, indented by 4";
}

// Only the agent itself registers to start at logon (its window's test checks that it
// does); the headless tool leaves that alone.
TEST_F(CliTest, TheHeadlessToolLeavesTheAutostartEntryAlone) {
    Cli cli({"run"}, Cli::Stderr::Own);
    EXPECT_EQ(cli.readLine(), R"({"event":"auth:changed","payload":false})");
    cli.signal(SIGTERM);
    EXPECT_EQ(cli.waitFor(std::chrono::seconds(2)), 0);
    EXPECT_FALSE(std::filesystem::exists(home / "config" / "autostart" / "cz.saldex.Agent.desktop"));
}

// A closed stdin does not end the agent, only a signal does; and a parent that keeps the
// pipe open and silent (a service manager, a terminal) must still be able to stop it.
TEST_F(CliTest, RunSpeaksJsonLinesAndEndsCleanlyOnSignals) {
    for (bool closeStdin : {true, false}) {
        for (int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(closeStdin ? "stdin closed" : "stdin open") + ", signal " + std::to_string(sig));
            Cli cli({"run"});
            EXPECT_EQ(cli.readLine(), R"({"event":"auth:changed","payload":false})");
            cli.send(R"({"id":1,"method":"isAuthenticated","args":[]})");
            EXPECT_EQ(cli.readLine(), R"({"id":1,"result":false})");
            cli.send(R"({"id":2,"method":"activateTunnel","args":[7]})");
            json answer = json::parse(cli.readLine());
            EXPECT_EQ(answer["id"], 2);
            EXPECT_TRUE(answer["error"].is_string());
            if (closeStdin) {
                cli.closeStdin();
                EXPECT_EQ(cli.readLine(std::chrono::milliseconds(300)), "");
                EXPECT_TRUE(cli.running());
            }
            cli.signal(sig);
            EXPECT_EQ(cli.waitFor(std::chrono::seconds(2)), 0);
        }
    }
}

// A session bus and keyring of the test's own, on the test's HOME: a sign-in stored by one
// run of the agent is found by the next, and no other test sees it.
class PrivateKeyring {
public:
    explicit PrivateKeyring(const std::filesystem::path& dir, saldex::testutil::ScopedEnv& env) {
        // The keyring file and the daemon's sockets live there too, apart from the session's own.
        env.set("XDG_DATA_HOME", (dir / "data").string());
        env.set("XDG_RUNTIME_DIR", (dir / "run").string());
        // Else the daemon only unlocks the session's keyring, which is on another bus.
        env.set("GNOME_KEYRING_CONTROL", std::nullopt);
        std::filesystem::create_directories(dir / "run");
        std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
        std::string address = "unix:path=" + (dir / "bus").string();
        std::string start = "dbus-daemon --session --address=" + address + " --fork --print-pid=1";
        FILE* p = popen(start.c_str(), "r");
        EXPECT_NE(p, nullptr);
        if (!p) return;
        EXPECT_EQ(fscanf(p, "%d", &busPid_), 1);
        pclose(p);
        env.set("DBUS_SESSION_BUS_ADDRESS", address);
        EXPECT_EQ(std::system("printf %s saldex-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null"), 0);
    }
    // The keyring daemon ends with its bus.
    ~PrivateKeyring() {
        if (busPid_ > 0) kill(busPid_, SIGTERM);
    }

private:
    int busPid_ = -1;
};

// Lines of the agent up to the one that holds, or everything read when none did within the wait.
std::vector<json> readUntil(Cli& cli, const std::function<bool(const json&)>& done,
                            std::chrono::seconds wait = std::chrono::seconds(30)) {
    std::vector<json> seen;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        std::string line = cli.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()));
        if (line.empty()) break;
        seen.push_back(json::parse(line));
        if (done(seen.back())) break;
    }
    return seen;
}

bool isTunnelState(const json& line, const std::string& status) {
    return line.value("event", "") == "tunnel:state" && line["payload"]["status"] == status;
}

// The tunnels the user switched on come back when the agent starts again after a signal;
// one the user switched off does not.
TEST_F(CliTest, SwitchedOnTunnelsComeBackAfterARestart) {
    PrivateKeyring keyring(home.path(), env);
    const int mserverPort = saldex::testutil::freePort(), frpPort = saldex::testutil::freePort();
    json fixture = {
        {"oauth", {{"users", {{{"username", "demo"}, {"password", "demo"}}}}}},
        {"rest",
         {{"companies", {{{"id", 1}, {"name", "Pekárna Alfa"}, {"number", "111"}}}},
          {"tunnels",
           {{{"id", 10}, {"username", "admin"}, {"pass", "heslo"}, {"ico", "111"}, {"mserverLocalPort", mserverPort},
             {"company", "/api/v1/companies/1"}}}},
          {"frp", {{"serverPort", frpPort}, {"token", "frp-token"}}}}},
        {"pohoda",
         {{"instances",
           {{{"name", "Alfa"}, {"ico", "111"}, {"year", "2025"}, {"port", mserverPort}, {"running", false},
             {"user", "admin"}, {"password", "heslo"}}}}}}};
    std::ofstream(home / "fixture.json") << fixture.dump();
    Cli standin({"--fixture", (home / "fixture.json").string(), "--frp-port", std::to_string(frpPort), "--pohoda-dir",
                 (home / "POHODA").string()},
                Cli::Stderr::Own, SALDEX_STANDIN_PATH);
    json ready = json::parse(standin.readLine());
    env.set("SALDEX_URL", ready["url"].get<std::string>());
    env.set("POHODA_EXE", ready["pohodaExe"].get<std::string>());
    auto answer = [](int id) { return [id](const json& l) { return l.value("id", 0) == id; }; };
    const auto statePath = home / "config" / "SaldexAgent" / "state.json";
    auto activeTunnels = [&] {
        std::ifstream in(statePath);
        return json::parse(in, nullptr, false).value("activeTunnels", json::array());
    };

    {
        Cli agent({"run"});
        agent.send(R"({"id":1,"method":"loginWithPassword","args":["demo","demo"]})");
        EXPECT_EQ(readUntil(agent, answer(1)).back(), json::parse(R"({"id":1,"result":null})"));
        agent.send(R"({"id":2,"method":"activateTunnel","args":[10]})");
        auto lines = readUntil(agent, answer(2));
        EXPECT_EQ(lines.back()["result"]["success"], true) << lines.back();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const json& l) { return isTunnelState(l, "running"); }));
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitFor(std::chrono::seconds(2)), 0);
    }
    EXPECT_EQ(activeTunnels(), json::array({10}));
    {
        Cli agent({"run"});
        auto lines = readUntil(agent, [](const json& l) { return isTunnelState(l, "running"); });
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(isTunnelState(lines.back(), "running")) << lines.back();
        agent.send(R"({"id":3,"method":"deactivateTunnel","args":[10]})");
        lines = readUntil(agent, answer(3));
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const json& l) { return isTunnelState(l, "stopped"); }));
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitFor(std::chrono::seconds(2)), 0);
    }
    EXPECT_EQ(activeTunnels(), json::array());
    {
        Cli agent({"run"});
        EXPECT_EQ(agent.readLine(), R"({"event":"auth:changed","payload":true})");
        EXPECT_EQ(agent.readLine(std::chrono::milliseconds(1500)), "");  // nothing to restore
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.waitFor(std::chrono::seconds(2)), 0);
    }
    // The mServer that the first run started outlives the agent, as POHODA's do.
    httplib::Client(std::string("127.0.0.1"), mserverPort).Post("/_standin/stop");
    standin.signal(SIGTERM);
    EXPECT_EQ(standin.waitFor(std::chrono::seconds(5)), 0);
}

}  // namespace

namespace {

// The self-check on the command line: its checklist as text, exit 0 when nothing failed and 1
// when something did (here the service, gone).
TEST_F(CliTest, DiagnosePrintsTheChecksAndExitsOneWhenOneFails) {
    PrivateKeyring keyring(home.path(), env);
    for (const char* k : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
        env.set(k, std::nullopt);
    json fixture = {{"oauth", {{"users", {{{"username", "demo"}, {"password", "demo"}}}}}},
                    {"rest", {{"companies", json::array()}, {"tunnels", json::array()}}},
                    {"pohoda",
                     {{"instances",
                       {{{"name", "Alfa"}, {"ico", "111"}, {"year", "2025"}, {"port", 1}, {"running", false},
                         {"user", "admin"}, {"password", "heslo"}}}}}}};
    std::ofstream(home / "fixture.json") << fixture.dump();
    Cli standin({"--fixture", (home / "fixture.json").string(), "--pohoda-dir", (home / "POHODA").string()},
                Cli::Stderr::Own, SALDEX_STANDIN_PATH);
    json ready = json::parse(standin.readLine());
    const std::string url = ready["url"].get<std::string>();
    env.set("SALDEX_URL", url);
    env.set("POHODA_EXE", ready["pohodaExe"].get<std::string>());
    {
        Cli login({"call", "loginWithPassword", "\"demo\"", "\"demo\""});
        EXPECT_EQ(login.readAll(), "null\n");
        ASSERT_EQ(login.wait(), 0);
    }
    {
        Cli healthy({"diagnose"});
        std::string out = healthy.readAll();
        EXPECT_EQ(healthy.wait(), 0) << out;
        for (const char* line : {"[ OK ] Spojení s 127.0.0.1:", "[ OK ] Hodiny počítače proti času služby",
                                 "[ OK ] Služba přijímá přístupový token", "[ OK ] Program Pohoda.exe",
                                 "[ OK ] Proxy server"})
            EXPECT_NE(out.find(line), std::string::npos) << line << " not in\n" << out;
        EXPECT_EQ(out.find("[CHYBA]"), std::string::npos) << out;
    }
    standin.signal(SIGTERM);
    standin.wait();
    {
        Cli down({"diagnose"});
        std::string out = down.readAll();
        EXPECT_EQ(down.wait(), 1) << out;
        EXPECT_NE(out.find("[CHYBA] Spojení s 127.0.0.1:"), std::string::npos) << out;
        EXPECT_NE(out.find("Co dělat: Ověřte připojení k internetu"), std::string::npos) << out;
    }
}

}  // namespace
