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

}  // namespace
}  // namespace saldex::core
