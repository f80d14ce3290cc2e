#include "http/url.h"

#include <gtest/gtest.h>

#include <vector>

namespace saldex::http {
namespace {

TEST(OriginOf, SchemeHostAndPortWithTheDefaultFilledIn) {
    struct Case {
        const char* url;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"https://Saldex.Example.CZ/api/v1?page=1", "https://saldex.example.cz:443"},
        {"https://saldex.example.cz:443/token", "https://saldex.example.cz:443"},
        {"http://saldex.example.cz/token", "http://saldex.example.cz:80"},
        {"http://127.0.0.1:8080/token", "http://127.0.0.1:8080"},
        {"http://user:pw@127.0.0.1:8080/x", "http://127.0.0.1:8080"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(originOf(c.url), c.origin) << c.url;
}

TEST(IsWebURL, HttpOrHttpsWithAHost) {
    for (const char* url : {"https://saldex.example.cz/register", "HTTP://127.0.0.1:8080/x"}) {
        EXPECT_TRUE(isWebUrl(url)) << url;
    }
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "--help", "ftp://example.cz/", "https://", ""}) {
        EXPECT_FALSE(isWebUrl(url)) << url;
    }
}

TEST(IsLoopbackHost, OnlyThisMachine) {
    for (const char* host : {"localhost", "[::1]", "127.0.0.1", "127.255.0.9"}) EXPECT_TRUE(isLoopbackHost(host)) << host;
    for (const char* host : {"localhost.example.cz", "[::2]", "128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256",
                             "127.0.0.1.example.cz", ""}) {
        EXPECT_FALSE(isLoopbackHost(host)) << host;
    }
}

TEST(Escaping, PathSegmentAndQueryComponent) {
    struct Case {
        std::string in, segment, query;
    };
    for (const auto& c : std::vector<Case>{
             {"agent-windows", "agent-windows", "agent-windows"},
             {"1.2.3 beta", "1.2.3%20beta", "1.2.3+beta"},
             {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce", "a%2Fb%3Fc%3Bd%2Ce"},
             {"$&+:=@~_.", "$&+:=@~_.", "%24%26%2B%3A%3D%40~_."},
             {"ř#%", "%C5%99%23%25", "%C5%99%23%25"},
         }) {
        EXPECT_EQ(escapePathSegment(c.in), c.segment) << c.in;
        EXPECT_EQ(escapeQueryComponent(c.in), c.query) << c.in;
    }
}

}  // namespace
}  // namespace saldex::http
