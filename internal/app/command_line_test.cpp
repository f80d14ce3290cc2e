#include "app/command_line.h"

#include <gtest/gtest.h>

namespace saldex::app {
namespace {

TEST(StartMinimized, OnlyTheExactSwitchesCount) {
    struct Case {
        std::vector<std::string> args;
        bool want;
    };
    const Case cases[] = {
        {{"agent"}, false},
        {{"agent", "--minimized"}, true},
        {{"agent", "-minimized"}, true},
        {{"agent", "x", "y", "--minimized", "z"}, true},
        {{"agent", "--MINIMIZED"}, false},
        {{"agent", "--minimized=true"}, false},
        {{"agent", "---minimized"}, false},
        {{"--minimized"}, false},  // the program name itself is not scanned
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(startMinimized(c.args), c.want) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace saldex::app
