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

struct CharsetCase {
    const char* name;
    Charset cs;
    std::string bytes;
    std::string utf8;
};

class CharsetRoundTrip : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(CharsetRoundTrip, DecodesAndEncodes) {
    const auto& c = GetParam();
    EXPECT_EQ(decodeToUtf8(c.bytes, c.cs), c.utf8);
    auto enc = encodeFromUtf8(c.utf8, c.cs);
    ASSERT_TRUE(enc) << enc.error().text();
    EXPECT_EQ(*enc, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Czech, CharsetRoundTrip,
    ::testing::Values(CharsetCase{"cp1250", Charset::Windows1250, "\xE8\xF8\x9E\xC8\xD8\x8E", "čřžČŘŽ"},
                      CharsetCase{"latin2", Charset::Iso8859_2, "\xE8\xF8\xBE\xC8\xD8\xAE", "čřžČŘŽ"},
                      CharsetCase{"ascii", Charset::Windows1250, "abc <x/>", "abc <x/>"},
                      CharsetCase{"empty", Charset::Windows1250, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Charset, UndefinedBytesBecomeReplacementCharacters) {
    // 0x81 and 0x98 have no character in Windows-1250.
    EXPECT_EQ(decodeToUtf8("a\x81z\x98", Charset::Windows1250), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

TEST(Charset, UnencodableCharacterIsNamed) {
    auto r = encodeFromUtf8("ab€c日", Charset::Windows1250);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "znak „日\" nelze zapsat v kódování Windows-1250");
    EXPECT_FALSE(encodeFromUtf8("\xC3", Charset::Windows1250));
}

}  // namespace
}  // namespace saldex::platform
