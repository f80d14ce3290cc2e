#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

extern char** environ;

namespace {

using nlohmann::json;

// saldex-cli as a child with pipes on stdin and stdout, in a fresh user folder
// so no real state file or .env is involved.
class Cli {
public:
    explicit Cli(const std::vector<std::string>& args) {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> all{SALDEX_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, SALDEX_CLI_PATH, &fa, nullptr, argv.data(), environ), 0);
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

TEST_F(CliTest, RunSpeaksJsonLinesAndEndsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        Cli cli({"run"});
        EXPECT_EQ(cli.readLine(), R"({"event":"auth:changed","payload":false})");
        cli.send(R"({"id":1,"method":"isAuthenticated","args":[]})");
        EXPECT_EQ(cli.readLine(), R"({"id":1,"result":false})");
        cli.send(R"({"id":2,"method":"activateTunnel","args":[7]})");
        json answer = json::parse(cli.readLine());
        EXPECT_EQ(answer["id"], 2);
        EXPECT_TRUE(answer["error"].is_string());
        // A closed stdin does not end the agent; only the signal does.
        cli.closeStdin();
        EXPECT_EQ(cli.readLine(std::chrono::milliseconds(300)), "");
        EXPECT_TRUE(cli.running());
        cli.signal(sig);
        EXPECT_EQ(cli.wait(), 0) << "signal " << sig;
    }
}

}  // namespace
