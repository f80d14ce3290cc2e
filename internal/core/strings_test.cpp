#include "core/strings.h"

#include <gtest/gtest.h>

namespace saldex::core {
namespace {

TEST(TrimSpace, Table) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n\v\fabc \t", "abc"},
        {"a b", "a b"},
        {"\xC2\xA0" "12345678" "\xC2\xA0", "12345678"},       // NBSP
        {"\xE2\x80\x83x\xE3\x80\x80", "x"},                   // em space, ideographic space
        {"\xC2\x85x", "x"},                                   // NEL
        {"  \xC4\x8D  ", "\xC4\x8D"},                         // č is not space
        {"\xFF x \xFF", "\xFF x \xFF"},                       // invalid bytes stay
        {" \xE2\x80", "\xE2\x80"},                            // truncated sequence at the end
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << "input: " << c.in;
}

TEST(EqualFold, AsciiLettersIgnoreCaseOtherBytesMatchExactly) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"ACCEPT", "Accept", true},
        {"", "", true},
        {"Accept", "Accept-", false},
        {"a-b", "a_b", false},
        {"\xC4\x8C", "\xC4\x8D", false},  // Č and č: only ASCII folds
        {"@", "`", false},                  // neighbours of the letter ranges
        {"[", "{", false},
    };
    for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(PercentDecode, EscapesPlusAndStrayPercent) {
    const struct {
        const char* in;
        bool blankAsPlus;
        std::string out;
    } cases[] = {
        {"P%C5%99%C3%ADstup%20odep%c5%99en", false, "Přístup odepřen"},
        {"a+b%2Bc", true, "a b+c"},
        {"a+b", false, "a+b"},
        {"100%", false, "100%"},
        {"%4", false, "%4"},
        {"%zz%41", false, "%zzA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percentDecode(c.in, c.blankAsPlus), c.out);
    }
}

TEST(Utf8, ValidityAndTheEscapedFormOfWhatIsNot) {
    const struct {
        const char* name;
        std::string in;
        bool valid;
        std::string escaped;
    } cases[] = {
        {"empty", "", true, ""},
        {"ascii with NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"Czech", "Účetnictví", true, "Účetnictví"},
        {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"highest", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"Windows-1250", "C:\\\xDA\xE8" "etnictv\xED", false, "C:\\\\xDA\\xE8etnictv\\xED"},
        {"stray continuation", "a\x80", false, "a\\x80"},
        {"truncated at the end", "\xC5", false, "\\xC5"},
        {"lead without its continuation", "\xE2\x80x", false, "\\xE2\\x80x"},
        {"overlong slash", "\xC0\xAF", false, "\\xC0\\xAF"},
        {"overlong three bytes", "\xE0\x80\xAF", false, "\\xE0\\x80\\xAF"},
        {"surrogate", "\xED\xA0\x80", false, "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},
        {"FF byte", "\xFF", false, "\\xFF"},
        {"BOM is valid", "\xEF\xBB\xBFx", true, "\xEF\xBB\xBFx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidUtf8(c.in), c.valid);
        EXPECT_EQ(escapeInvalidUtf8(c.in), c.escaped);
        EXPECT_TRUE(isValidUtf8(escapeInvalidUtf8(c.in)));
    }
}

}  // namespace
}  // namespace saldex::core
