// Decoding rules that need no server: nesting far beyond any record, the size of a
// document, the context's end, and the "where" of errors.
#include <gtest/gtest.h>

#include "api/records.h"

namespace saldex::api {
namespace {

using core::Context;

TEST(Decode, DeepNestingIsDroppedNotBuilt) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    auto creds = decode::decodeJson<TunnelCredentials>(R"({"login":"a","extra":)" + deep + "}");
    ASSERT_TRUE(creds) << creds.error().text();
    EXPECT_EQ(creds->login, "a");

    auto page = decode::decodeJson<Page<Company>>(R"({"member":[{"id":1,"accountingCore":{"type":)" + deep +
                                                             "}}]}");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text(), "nesprávný typ hodnoty „member[0].accountingCore.type\": pole místo řetězce");

    auto top = decode::decodeJson<TunnelCredentials>(deep);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().text(), "nesprávný typ dokumentu: pole místo objektu");
}

TEST(Decode, UnbalancedOrTruncatedInputIsAnError) {
    for (const std::string& text : {std::string(100000, '['), std::string("{\"login\":\"a"), std::string("{\"a\":1,}"),
                                    std::string("{\"a\":999000e020000000000}")}) {
        auto r = decode::decodeJson<TunnelCredentials>(text);
        EXPECT_FALSE(r) << text.substr(0, 20);
    }
}

// A company page whose "member" holds n empty objects.
std::string pageOfEmptyObjects(size_t n) {
    std::string doc = R"({"member":[)";
    for (size_t i = 0; i < n; ++i) doc += i == 0 ? "{}" : ",{}";
    return doc + R"(],"totalItems":)" + std::to_string(n) + "}";
}

TEST(Decode, ManySmallObjectsDecodeAndStopWhenTheContextEnds) {
    const std::string page = pageOfEmptyObjects(100000);
    auto all = decode::decodeJson<Page<Company>>(page);
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(all->items.size(), 100000u);

    auto cancelled = Context::withCancel(Context::background());
    cancelled.cancel();
    auto expired = Context::withTimeout(Context::background(), std::chrono::seconds(0));
    for (const auto& [ctx, kind] : {std::pair{cancelled, core::ErrorKind::Cancelled},
                                    std::pair{expired, core::ErrorKind::DeadlineExceeded}}) {
        auto got = decode::decodeJson<Page<Company>>(page, ctx);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(kind)) << got.error().text();
    }
    // A document too small to reach a look at the context is decoded all the same.
    EXPECT_TRUE(decode::decodeJson<Page<Company>>(pageOfEmptyObjects(3), cancelled));
}

TEST(Decode, MoreValuesThanAnyAnswerHoldsIsAnError) {
    constexpr size_t kMax = size_t{1} << 20;
    // The array itself and its numbers: exactly the limit, then one more.
    auto numbers = [](size_t n) {
        std::string doc = "[";
        for (size_t i = 0; i < n; ++i) doc += i == 0 ? "0" : ",0";
        return doc + "]";
    };
    auto atLimit = decode::decodeJson<TunnelCredentials>(numbers(kMax - 1));
    ASSERT_FALSE(atLimit);
    EXPECT_EQ(atLimit.error().text(), "nesprávný typ dokumentu: pole místo objektu");
    auto over = decode::decodeJson<TunnelCredentials>(numbers(kMax));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "JSON má víc než 1048576 hodnot");
    // Values inside containers that are left out for their depth cost nothing and count for nothing.
    auto deep = decode::decodeJson<TunnelCredentials>(R"({"login":"a","x":[[[[[)" + numbers(kMax) + "]]]]]}");
    ASSERT_TRUE(deep) << deep.error().text();
    EXPECT_EQ(deep->login, "a");
}

TEST(Decode, WhatFollowsTheValueIsAnErrorUnlessIgnored) {
    const std::string text = R"({"login":"a"} {"login":"b"})";
    auto strict = decode::parse(text);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().text(), "neplatný JSON na pozici 15");
    auto lenient = decode::parse(text, Context::background(), decode::Rest::Ignored);
    ASSERT_TRUE(lenient) << lenient.error().text();
    EXPECT_EQ((*lenient)["login"], "a");
}

}  // namespace
}  // namespace saldex::api
