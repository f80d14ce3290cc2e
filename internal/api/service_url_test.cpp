/*
 * Runs checkServiceUrl over a table of URLs and compares either its success or the full refusal
 * text. The refused rows are mostly hosts that resemble this machine without being it.
 */
#include "api/service_url.h"

#include <gtest/gtest.h>

namespace saldex::api {
namespace {

TEST(CheckServiceURL, PlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        const char* refusedHost;  // nullptr: allowed
    };
    const Case cases[] = {
        {"https://saldex.example.cz", nullptr},
        {"HTTPS://saldex.example.cz:8443/", nullptr},
        {"http://127.0.0.1:8080", nullptr},
        {"http://127.200.3.4", nullptr},
        {"http://localhost:9000", nullptr},
        {"http://LocalHost", nullptr},
        {"http://[::1]:8080", nullptr},
        {"http://127.1", nullptr},        // libcurl reads it as 127.0.0.1
        {"http://2130706433", nullptr},   // the same address as one number
        {"not a url", nullptr},           // sending reports it
        {"http://saldex.example.cz", "saldex.example.cz"},
        {"HTTP://Saldex.Example.CZ", "saldex.example.cz"},
        {"http://10.0.0.5:8080", "10.0.0.5"},
        {"http://128.0.0.1", "128.0.0.1"},
        {"http://127.0.0.1.example.cz", "127.0.0.1.example.cz"},
        {"http://localhost.example.cz", "localhost.example.cz"},
        {"http://127.0.0.1@saldex.example.cz", "saldex.example.cz"},
        {"http://saldex.example.cz#@127.0.0.1", "saldex.example.cz"},
        {"http://[::2]", "[::2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = checkServiceUrl(c.url);
        if (c.refusedHost == nullptr) {
            EXPECT_TRUE(got) << got.error().text();
        } else {
            ASSERT_FALSE(got);
            // The host is expected in lower case whatever the input's case, and an IPv6 host keeps
            // its brackets.
            EXPECT_EQ(got.error().text(), std::string("nešifrované spojení se službou „") + c.refusedHost +
                                              "\" odmítnuto: heslo a tokeny by šly po síti čitelně. Nastavte SALDEX_URL "
                                              "na adresu https:// (http:// je dovoleno jen pro tento počítač).");
        }
    }
}

}  // namespace
}  // namespace saldex::api
