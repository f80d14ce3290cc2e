#include "pohoda/pohoda.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace saldex::pohoda {
namespace {

using namespace std::chrono_literals;
using core::Context;

// A POHODA_EXE that is not UTF-8 (a .env saved by Notepad in Windows-1250 once got this far
// and ended the agent with an exception): every step that would make a path of it answers
// with an error naming the key, and the search steps skip it.
TEST(PohodaText, PathThatIsNotUtf8IsAnErrorNamingItsKey) {
    const std::string ansi = "C:\\\xDA\xE8" "etnictv\xED\\Pohoda.exe";
    const std::string want = "POHODA_EXE: cesta „C:\\\\xDA\\xE8etnictv\\xED\\Pohoda.exe\" není platný text UTF-8";
    Installation installation(ansi);
    auto found = installation.locate();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), want);
    auto listed = installation.list(Context::withTimeout(Context::background(), 30s));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), want);
    asio::io_context io;
    auto started = installation.startBackground(io, "Pekárna 2025");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), want);

    EXPECT_FALSE(fileExists(ansi));
    EXPECT_EQ(joinPath({"C:\\", "\xDA\xE8" "etnictv\xED", "Pohoda.exe"}), "");
    EXPECT_FALSE(validateExe(ansi));
}

}  // namespace
}  // namespace saldex::pohoda
