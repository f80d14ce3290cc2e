#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config/config.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::config {
namespace {

namespace fs = std::filesystem;

// Only regular files are read: a FIFO would hang the start and a device would
// never end; both count as unreadable and the next file still counts.
TEST(DotEnv, OnlyRegularFilesAreRead) {
    testutil::TempDir dir;
    std::ofstream(dir / "real", std::ios::binary) << "A=1\n";
    fs::create_symlink(dir / "real", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_directory(dir / "folder");
    auto m = loadDotEnv({dir / "fifo", dir / "zero", dir / "folder", dir / "link"});
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"A", "1"}}));
}

// Linux has no ANSI code page to read other text in: a line that is not UTF-8 (a .env
// saved in Windows-1250) is left out and told with its key, line and file, so the next
// source decides; an environment value likewise.
TEST(DotEnv, TextThatIsNotUtf8IsLeftOutAndTold) {
    testutil::ScopedEnv env;
    for (const char* k : {"SALDEX_URL", "OAUTH_CLIENT_ID", "OAUTH_CLIENT_SECRET", "OAUTH_REDIRECT_PORT", "POHODA_EXE"}) {
        env.set(k, std::nullopt);
    }
    env.set("OAUTH_CLIENT_SECRET", "tajn\xE9");
    testutil::TempDir exeDir, workDir;
    std::ofstream(exeDir / ".env", std::ios::binary)
        << "SALDEX_URL=https://ok.example\nPOHODA_EXE=/opt/\xDA\xE8" "etnictv\xED/Pohoda.exe\n"
           "# koment\xE1\xF8\nJUNK \xFF\nOAUTH_CLIENT_ID=id\n";
    std::ofstream(workDir / ".env", std::ios::binary)
        << "POHODA_EXE=/opt/Účetnictví/Pohoda.exe\nSALDEX_URL=https://\xFF\n";
    Sources src = processSources();
    src.envPaths = {exeDir / ".env", workDir / ".env"};
    src.defaults = {};
    Config got = load(src);
    EXPECT_EQ(got.saldexUrl, "https://ok.example");
    EXPECT_EQ(got.oauthClientId, "id");
    EXPECT_EQ(got.oauthClientSecret, "");
    EXPECT_EQ(got.pohodaExe, "/opt/Účetnictví/Pohoda.exe");
    // The second file's SALDEX_URL would not count anyway: no word of it.
    EXPECT_EQ(got.problems,
              (std::vector<std::string>{"Hodnota POHODA_EXE na řádku 2 souboru „" + (exeDir / ".env").string() +
                                            "\" není platný text UTF-8 a nepoužije se.",
                                        "Hodnota proměnné prostředí OAUTH_CLIENT_SECRET není platný text UTF-8 "
                                        "a nepoužije se."}));
}

}  // namespace
}  // namespace saldex::config
