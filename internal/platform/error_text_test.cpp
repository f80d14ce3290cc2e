#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>

namespace saldex::platform {
namespace {

TEST(ErrorText, CommonCausesInCzechOthersByNumber) {
    const struct {
        const char* name;
        std::error_code ec;
        std::string text;
    } cases[] = {
        {"portable code", std::make_error_code(std::errc::connection_refused), "spojení odmítnuto"},
        // Asio reports socket errors in the system's own category (WSA codes on Windows).
        {"socket refused", asio::error::connection_refused, "spojení odmítnuto"},
        {"socket timed out", asio::error::timed_out, "vypršel časový limit"},
        {"peer closed", asio::error::eof, "spojení ukončila protistrana"},
        {"unknown", std::error_code(987654, std::generic_category()), "chyba systému č. 987654"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText(c.ec), c.text);
    }
    EXPECT_EQ(errnoText(ENOENT), "soubor nebo složka neexistuje");
    EXPECT_EQ(errnoText(EACCES), "přístup odepřen");
}

}  // namespace
}  // namespace saldex::platform
