// Decoding rules that need no server: nesting far beyond any record, and the "where" of errors.
#include <gtest/gtest.h>

#include "api/records.h"

namespace saldex::api {
namespace {

TEST(Decode, DeepNestingIsDroppedNotBuilt) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    auto creds = decode::decodeJSON<TunnelCredentials>(R"({"login":"a","extra":)" + deep + "}");
    ASSERT_TRUE(creds) << creds.error().text();
    EXPECT_EQ(creds->Login, "a");

    auto page = decode::decodeJSON<hydraCollection<Company>>(R"({"member":[{"id":1,"accountingCore":{"type":)" + deep +
                                                             "}}]}");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text(), "nesprávný typ hodnoty „member[0].accountingCore.type\": pole místo řetězce");

    auto top = decode::decodeJSON<TunnelCredentials>(deep);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().text(), "nesprávný typ dokumentu: pole místo objektu");
}

TEST(Decode, UnbalancedOrTruncatedInputIsAnError) {
    for (const std::string& text : {std::string(100000, '['), std::string("{\"login\":\"a"), std::string("{\"a\":1,}"),
                                    std::string("{\"a\":999000e020000000000}")}) {
        auto r = decode::decodeJSON<TunnelCredentials>(text);
        EXPECT_FALSE(r) << text.substr(0, 20);
    }
}

}  // namespace
}  // namespace saldex::api
