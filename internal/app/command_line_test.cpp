#include "app/command_line.h"

#include <gtest/gtest.h>

namespace saldex::app {
namespace {

TEST(CommandLine, OnlyTheExactSwitchesCount) {
    struct Case {
        std::vector<std::string> args;
        bool minimized;
        bool help;
        std::vector<std::string> ignored;
        bool quit = false;
    };
    const Case cases[] = {
        {{"agent"}, false, false, {}},
        {{"agent", "--minimized"}, true, false, {}},
        {{"agent", "-minimized"}, true, false, {}},
        {{"agent", "x", "y", "--minimized", "z"}, true, false, {"x", "y", "z"}},
        {{"agent", "--MINIMIZED"}, false, false, {"--MINIMIZED"}},
        {{"agent", "--minimized=true"}, false, false, {"--minimized=true"}},
        {{"agent", "---minimized"}, false, false, {"---minimized"}},
        {{"agent", "-h", "--minimized"}, true, true, {}},
        {{"agent", "--help"}, false, true, {}},
        {{"agent", "--HELP"}, false, false, {"--HELP"}},
        {{"--minimized"}, false, false, {}},  // the program name itself is not scanned
        {{}, false, false, {}},
        {{"agent", "--quit"}, false, false, {}, true},
        {{"agent", "--minimized", "--quit"}, true, false, {}, true},
        {{"agent", "-quit"}, false, false, {"-quit"}},
        {{"agent", "--QUIT"}, false, false, {"--QUIT"}},
        {{"agent", "--quit=1"}, false, false, {"--quit=1"}},
        {{"--quit"}, false, false, {}},
    };
    for (const auto& c : cases) {
        auto got = parseCommandLine(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(got.minimized, c.minimized);
        EXPECT_EQ(got.help, c.help);
        EXPECT_EQ(got.ignored, c.ignored);
        EXPECT_EQ(got.quit, c.quit);
    }
}

}  // namespace
}  // namespace saldex::app
