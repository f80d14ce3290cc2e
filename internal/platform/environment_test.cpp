#include "platform/environment.h"

#include <gtest/gtest.h>

namespace saldex::platform {
namespace {

// Paths come from UTF-8 text only; any other text is an error that shows it, never an
// exception (Windows' own conversion of a path throws on it).
TEST(PathText, Utf8MakesAPathAndOtherTextIsAnErrorThatShowsIt) {
    for (const std::string text : {"C:\\Účetnictví\\POHODA Účto\\Pohoda.exe", "/opt/Účetnictví/Pohoda.exe", "", "a"}) {
        auto p = pathFromUtf8(text);
        ASSERT_TRUE(p) << text;
        EXPECT_EQ(pathToUtf8(*p), text);
    }
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } refused[] = {
        {"Windows-1250", "C:\\\xDA\xE8" "etnictv\xED", "C:\\\\xDA\\xE8etnictv\\xED"},
        {"overlong slash", "a\xC0\xAF" "b", "a\\xC0\\xAFb"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"cut sequence", "Pohoda\xC5", "Pohoda\\xC5"},
    };
    for (const auto& c : refused) {
        auto p = pathFromUtf8(c.text);
        ASSERT_FALSE(p) << c.name;
        EXPECT_EQ(p.error().text(), "cesta „" + c.shown + "\" není platný text UTF-8") << c.name;
    }
}

}  // namespace
}  // namespace saldex::platform
