#include "core/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace saldex::core {
namespace {

TEST(JsonNestingDepth, CountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        size_t want;
    };
    const Case cases[] = {
        {"", 0},
        {"42", 0},
        {R"("[[[{{{")", 0},
        {R"({"a":[1,{"b":[]}]})", 4},
        {R"([[]],[[[]]])", 3},
        {R"({"s":"\"[[[", "t":[]})", 2},     // an escaped quote does not end the string
        {R"({"s":"\\", "t":[[]]})", 3},       // an escaped backslash does not escape the quote
        {"]]]][[", 2},                          // stray closers do not go below zero
        {std::string(100000, '[') + std::string(100000, ']'), 100000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonNestingDepth(c.text), c.want) << c.text.substr(0, 40);
    }
}

}  // namespace
}  // namespace saldex::core
