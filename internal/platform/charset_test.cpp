#include "platform/charset.h"

#include <gtest/gtest.h>

namespace saldex::platform {
namespace {

TEST(LowerRune, FollowsTheUnicodeTablesWhateverTheLocale) {
    const std::pair<char32_t, char32_t> cases[] = {
        {U'A', U'a'},      {U'Č', U'č'},      {U'Ř', U'ř'},  {U'Ý', U'ý'},  {U'Ů', U'ů'},
        {U'Σ', U'σ'},      {U'Ж', U'ж'},      {U'č', U'č'},  {U'7', U'7'},  {U'…', U'…'},
        {U'\U00010400', U'\U00010428'},  // outside the Basic Multilingual Plane
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(lowerRune(in), want) << static_cast<uint32_t>(in);
}

}  // namespace
}  // namespace saldex::platform
