#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/open_url.h"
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
};

TEST_F(OpenURLTest, URLIsOneArgumentAndNeverAShellCommand) {
    const std::string url = "https://saldex.example/authorize?a=1&b=$(touch pwned);c=`id` d";
    ASSERT_TRUE(openURL(url));
    EXPECT_EQ(recorded(), url + "\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenURLTest, FailureIsReported) {
    env_.set("XDG_TEST_EXIT", "3");
    auto r = openURL("https://saldex.example/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "xdg-open nedokázal otevřít prohlížeč (kód 3)");
    env_.set("PATH", (dir_ / "empty").string());
    auto missing = openURL("https://saldex.example/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "nelze spustit xdg-open: No such file or directory");
}

}  // namespace
}  // namespace saldex::platform
