#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/runtime.h"
#include "platform/open_url.h"
#include "testutil/eventually.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::platform {
namespace {

// xdg-open replaced on PATH by a script that records its arguments, one per line.
class OpenURLTest : public testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                                         << "exit ${XDG_TEST_EXIT:-0}\n";
        ::chmod((dir_ / "xdg-open").c_str(), 0700);
        env_.set("PATH", dir_.path().string());
    }
    std::string recorded() {
        std::ifstream in(dir_ / "xdg-open.args");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    testutil::TempDir dir_;
    testutil::ScopedEnv env_;
    core::Runtime rt_{1, 1};  // its io thread reaps a launcher that outlived its limit
};

TEST_F(OpenURLTest, URLIsOneArgumentAndNeverAShellCommand) {
    const std::string url = "https://saldex.example/authorize?a=1&b=$(touch pwned);c=`id` d";
    ASSERT_TRUE(openUrl(rt_.io(), url));
    EXPECT_EQ(recorded(), url + "\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenURLTest, FailureIsReported) {
    env_.set("XDG_TEST_EXIT", "3");
    auto r = openUrl(rt_.io(), "https://saldex.example/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "xdg-open nedokázal otevřít prohlížeč (kód 3)");
    env_.set("PATH", (dir_ / "empty").string());
    auto missing = openUrl(rt_.io(), "https://saldex.example/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "nelze spustit xdg-open: soubor nebo složka neexistuje");
}

// A launcher that never returns (it waits for the browser it started) does not
// hold up the sign-in; it is reaped once it ends, leaving no zombie.
TEST_F(OpenURLTest, LauncherThatDoesNotReturnIsLeftAndReapedLater) {
    std::ofstream(dir_ / "xdg-open", std::ios::trunc) << "#!/bin/sh\necho $$ > \"$0.pid\"\nexec /bin/sleep 600\n";
    ASSERT_TRUE(openUrlWithin(rt_.io(), "https://saldex.example/", std::chrono::milliseconds(200)));

    std::ifstream in(dir_ / "xdg-open.pid");
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    const auto proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(std::filesystem::exists(proc));
    ::kill(pid, SIGKILL);
    // Generous: the reaper only has to notice the end.
    EXPECT_TRUE(testutil::eventually([&] { return !std::filesystem::exists(proc); }, std::chrono::seconds(30)))
        << "launcher left as a zombie";
}

}  // namespace
}  // namespace saldex::platform
