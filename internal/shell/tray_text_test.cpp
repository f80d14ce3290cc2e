#include "shell/tray_text.h"

#include <gtest/gtest.h>

namespace saldex::shell {
namespace {

// UTF-16 units of UTF-8 text: two for a character beyond the basic plane, one for any other.
size_t utf16Units(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

TEST(TrayText, ClipsToTheFieldWithoutSplittingACharacter) {
    struct Case {
        std::u16string text;
        size_t capacity;
        std::u16string want;
    };
    const Case cases[] = {
        {u"Tunel běží", 64, u"Tunel běží"},
        {u"abcd", 5, u"abcd"},            // four units and the NUL fill the field exactly
        {u"abcde", 5, u"abc…"},           // one too many: three kept, the ellipsis, the NUL
        {u"ab\U0001F600cd", 5, u"ab…"},   // the cut falls inside the pair: the whole character goes
        {u"a\U0001F600bcd", 5, u"a\U0001F600…"},  // the pair ends right at the cut: it stays
        {u"\U0001F600\U0001F600", 4, u"\U0001F600…"},
        {u"abc", 1, u""},
        {u"abc", 0, u""},
        {u"", 0, u""},
        {u"ab", 2, u"…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        auto got = clipUtf16<char16_t>(c.text, c.capacity);
        EXPECT_EQ(got, c.want);
        EXPECT_LT(got.size(), std::max<size_t>(c.capacity, 1));
        if (!got.empty()) {
            EXPECT_FALSE(got.back() >= 0xD800 && got.back() <= 0xDBFF);
        }
    }
}

TEST(TrayText, RuntimeVersionValue) {
    struct Case {
        std::string_view pv;
        bool installed;
    };
    const Case cases[] = {
        {"120.0.2210.91", true}, {"131.0.2903.40", true}, {"0.0.0.1", true},
        {"", false},             {"0.0.0.0", false},      {"  0.0.0.0 ", false},
        {std::string_view("0.0.0.0\0", 8), false},         // a REG_SZ read with its NUL
        {"   ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(webView2VersionInstalled(c.pv), c.installed) << "pv=\"" << c.pv << "\"";
    }
}

TEST(TrayText, EveryNoWindowNoticeFitsABalloonAndSaysWhatToDo) {
    struct Case {
        NoWindow why;
        std::string_view detail;
        std::string_view names;
    };
    const Case cases[] = {
        {NoWindow::NoRuntime, "", "chybí Microsoft Edge WebView2 Runtime"},
        {NoWindow::NoLoader, "", "WebView2Loader.dll"},
        {NoWindow::StartFailed, "chyba 0x80070002", "(chyba 0x80070002)"},
    };
    for (const auto& c : cases) {
        auto text = noWindowNotice(c.why, c.detail);
        SCOPED_TRACE(text);
        EXPECT_LE(utf16Units(text), 255u);
        EXPECT_NE(text.find(c.names), std::string::npos);
        EXPECT_NE(text.find("výchozím prohlížeči"), std::string::npos);
    }
    EXPECT_NE(noWindowNotice(NoWindow::NoRuntime).find("https://go.microsoft.com/fwlink/p/?LinkId=2124703"), std::string::npos);
}

}  // namespace
}  // namespace saldex::shell
