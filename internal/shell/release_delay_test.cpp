#include <gtest/gtest.h>

#include "shell/desktop.h"

namespace {

using namespace std::chrono_literals;

TEST(WebViewReleaseDelay, FromTheSetting) {
    struct Case {
        std::optional<std::string> setting;
        std::chrono::milliseconds delay;
    };
    for (const Case& c : {Case{std::nullopt, 2min}, Case{"5", 5s}, Case{"0", 0s}, Case{"86400", 86400s},
                          Case{"86401", 2min}, Case{"-1", 2min}, Case{"", 2min}, Case{"1.5", 2min}, Case{" 3", 2min},
                          Case{"3s", 2min}, Case{"99999999999999999999", 2min}}) {
        EXPECT_EQ(saldex::shell::webViewReleaseDelay(c.setting), c.delay) << c.setting.value_or("(unset)");
    }
}

}  // namespace
