#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::config {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

const char* kKeys[] = {"SALDEX_URL", "OAUTH_CLIENT_ID", "OAUTH_CLIENT_SECRET", "OAUTH_REDIRECT_PORT", "POHODA_EXE"};

void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Each case runs the rules of load() on a real environment and two real .env files
// (beside the executable, then the working directory).
struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string exeDirEnv;  // "" = no file
    std::string workDirEnv;
    BuildDefaults defaults;
    Config want;
};

class LoadTable : public ::testing::TestWithParam<Case> {};

TEST_P(LoadTable, PicksTheFirstNonBlankSource) {
    const Case& c = GetParam();
    ScopedEnv env;
    for (const char* k : kKeys) env.set(k, std::nullopt);
    for (const auto& [k, v] : c.env) env.set(k, v);
    TempDir exeDir, workDir;
    if (!c.exeDirEnv.empty()) writeFile(exeDir / ".env", c.exeDirEnv);
    if (!c.workDirEnv.empty()) writeFile(workDir / ".env", c.workDirEnv);

    Sources src = processSources();
    src.envPaths = {exeDir / ".env", workDir / ".env"};
    src.defaults = c.defaults;
    Config got = load(src);
    EXPECT_EQ(got.saldexUrl, c.want.saldexUrl);
    EXPECT_EQ(got.oauthClientId, c.want.oauthClientId);
    EXPECT_EQ(got.oauthClientSecret, c.want.oauthClientSecret);
    EXPECT_EQ(got.oauthRedirectPort, c.want.oauthRedirectPort);
    EXPECT_EQ(got.pohodaExe, c.want.pohodaExe);
}

const char kJunk[] = "\x00\xff\xfe=\x01\n\x80\x81\nSALDEX_URL=https://after-junk\n";

const BuildDefaults kDefaults{"https://build.example", "0123456789abcdef0123456789abcdef", "s3cr3t"};

INSTANTIATE_TEST_SUITE_P(
    Config, LoadTable,
    ::testing::Values(
        Case{"NothingSetUsesBuildDefaults", {}, "", "", kDefaults,
             {"https://build.example", "0123456789abcdef0123456789abcdef", "s3cr3t", 8765, ""}},
        Case{"EmptyBuildClientIdFallsBackToFixedId", {}, "", "", {"https://b", "", ""},
             {"https://b", "saldex-agent", "", 8765, ""}},
        Case{"BlankEverywhereFallsBackToFixedId", {{"OAUTH_CLIENT_ID", "   "}}, "OAUTH_CLIENT_ID=\"\"\n", "",
             {"https://b", " \t", ""}, {"https://b", "saldex-agent", "", 8765, ""}},
        Case{"TrailingSlashesRemoved", {{"SALDEX_URL", "https://x.example//"}}, "", "", kDefaults,
             {"https://x.example", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"QuotedValueWithBlanksAroundEquals", {}, "  SALDEX_URL =  \"https://q.example/\"  \n", "", kDefaults,
             {"https://q.example", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"MismatchedQuotesStrippedEachEnd", {}, "OAUTH_CLIENT_ID='abc\"\nOAUTH_CLIENT_SECRET=\"\"\n", "", kDefaults,
             {"https://build.example", "abc", "s3cr3t", 8765, ""}},
        Case{"ExeDirFileWinsOverWorkDirFile", {}, "SALDEX_URL=https://exe\n", "SALDEX_URL=https://cwd\nPOHODA_EXE=C:\\P\\Pohoda.exe\n",
             kDefaults, {"https://exe", kDefaults.oauthClientId, "s3cr3t", 8765, "C:\\P\\Pohoda.exe"}},
        Case{"FirstLineWinsWithinAFile", {}, "SALDEX_URL=https://one\nSALDEX_URL=https://two\n", "", kDefaults,
             {"https://one", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"BlankEnvironmentLetsDotEnvDecide", {{"SALDEX_URL", "  "}}, "SALDEX_URL=https://file\n", "", kDefaults,
             {"https://file", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"EnvironmentWinsAndKeepsItsBlanks", {{"OAUTH_CLIENT_SECRET", " sec "}}, "OAUTH_CLIENT_SECRET=file\n", "",
             kDefaults, {"https://build.example", kDefaults.oauthClientId, " sec ", 8765, ""}},
        Case{"CommentsLinesWithoutEqualsAndHashInValue", {},
             "# SALDEX_URL=https://commented\n   #x=y\nGARBAGE\nOAUTH_CLIENT_ID=id#notacomment\n", "", kDefaults,
             {"https://build.example", "id#notacomment", "s3cr3t", 8765, ""}},
        Case{"CrlfLines", {}, "SALDEX_URL=https://crlf\r\nPOHODA_EXE=D:\\Pohoda.exe\r\n", "", kDefaults,
             {"https://crlf", kDefaults.oauthClientId, "s3cr3t", 8765, "D:\\Pohoda.exe"}},
        Case{"NoExportPrefixSupport", {}, "export SALDEX_URL=https://e\n", "", kDefaults,
             {"https://build.example", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"PortFromEnvironment", {{"OAUTH_REDIRECT_PORT", "9000"}}, "", "", kDefaults,
             {"https://build.example", kDefaults.oauthClientId, "s3cr3t", 9000, ""}},
        Case{"PortWithoutUpperBound", {}, "OAUTH_REDIRECT_PORT=70000\n", "", kDefaults,
             {"https://build.example", kDefaults.oauthClientId, "s3cr3t", 70000, ""}},
        Case{"PortZeroKeepsDefault", {{"OAUTH_REDIRECT_PORT", "0"}}, "", "", kDefaults,
             {"https://build.example", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"PortNegativeKeepsDefault", {{"OAUTH_REDIRECT_PORT", "-1"}}, "", "", kDefaults,
             {"https://build.example", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"PortLettersKeepDefault", {}, "OAUTH_REDIRECT_PORT=abc\n", "", kDefaults,
             {"https://build.example", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"PortWithLeadingBlankInEnvironmentKeepsDefault", {{"OAUTH_REDIRECT_PORT", " 9000"}}, "", "", kDefaults,
             {"https://build.example", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"PortWithPlusSign", {{"OAUTH_REDIRECT_PORT", "+9100"}}, "", "", kDefaults,
             {"https://build.example", kDefaults.oauthClientId, "s3cr3t", 9100, ""}},
        Case{"PortOverflowKeepsDefault", {{"OAUTH_REDIRECT_PORT", "99999999999999999999"}}, "", "", kDefaults,
             {"https://build.example", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"BinaryJunkIsSkipped", {}, std::string(kJunk, sizeof kJunk - 1), "",
             kDefaults, {"https://after-junk", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"UnbalancedQuotes", {}, "SALDEX_URL=\"https://unbalanced\nOAUTH_CLIENT_ID='\n", "", kDefaults,
             {"https://unbalanced", kDefaults.oauthClientId, "s3cr3t", 8765, ""}},
        Case{"OverlongLineStopsThatFileOnly", {},
             "SALDEX_URL=https://before\nX=" + std::string(70000, 'a') + "\nOAUTH_CLIENT_ID=after\n",
             "OAUTH_CLIENT_ID=other-file\n", kDefaults,
             {"https://before", "other-file", "s3cr3t", 8765, ""}},
        Case{"LastLineWithoutNewline", {}, "POHODA_EXE=C:\\Pohoda.exe", "", kDefaults,
             {"https://build.example", kDefaults.oauthClientId, "s3cr3t", 8765, "C:\\Pohoda.exe"}},
        // Notepad's "UTF-8 with BOM": the mark is no part of the first key.
        Case{"ByteOrderMarkBeforeTheFirstKey", {},
             "\xEF\xBB\xBFSALDEX_URL=https://bom\r\nPOHODA_EXE=C:\\Účetnictví\\Pohoda.exe\r\n", "", kDefaults,
             {"https://bom", kDefaults.oauthClientId, "s3cr3t", 8765, "C:\\Účetnictví\\Pohoda.exe"}},
        Case{"ByteOrderMarkInEachFile", {}, "\xEF\xBB\xBFOAUTH_CLIENT_ID=one\n", "\xEF\xBB\xBFSALDEX_URL=https://two\n",
             kDefaults, {"https://two", "one", "s3cr3t", 8765, ""}},
        Case{"ByteOrderMarkOnlyAtTheStart", {}, "OAUTH_CLIENT_ID=id\n\xEF\xBB\xBFSALDEX_URL=https://mid\n", "",
             kDefaults, {"https://build.example", "id", "s3cr3t", 8765, ""}},
        Case{"ByteOrderMarkAloneIsAnEmptyFile", {}, "\xEF\xBB\xBF", "SALDEX_URL=https://next\n", kDefaults,
             {"https://next", kDefaults.oauthClientId, "s3cr3t", 8765, ""}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(DotEnv, LineLimitIsSixtyFourKibIncludingTheNewline) {
    TempDir dir;
    const std::string prefix = "K=";
    // A line of exactly 65535 bytes plus LF still fits; one byte more ends the file.
    std::string fits = prefix + std::string(65535 - prefix.size(), 'v');
    std::string tooLong = prefix + std::string(65536 - prefix.size(), 'w');
    writeFile(dir / "fits", fits + "\nNEXT=1\n");
    writeFile(dir / "long", tooLong + "\nNEXT=1\n");
    auto a = loadDotEnv({dir / "fits"});
    EXPECT_EQ(a["K"].size(), 65535 - prefix.size());
    EXPECT_EQ(a["NEXT"], "1");
    auto b = loadDotEnv({dir / "long"});
    EXPECT_TRUE(b.empty());
}

TEST(DotEnv, MissingFilesAreSkippedAndQuotesOnlyBecomeEmpty) {
    TempDir dir;
    writeFile(dir / "f", "A=\"\"\nB='\"'\"\nC = x y \n");
    auto m = loadDotEnv({dir / "missing", dir / "f"});
    EXPECT_EQ(m.at("A"), "");
    EXPECT_EQ(m.at("B"), "");
    EXPECT_EQ(m.at("C"), "x y");
}

TEST(DotEnv, CandidatesAreExecutableFolderThenWorkingFolder) {
    TempDir dir;
    auto old = fs::current_path();
    fs::current_path(dir.path());
    auto paths = candidateEnvPaths();
    fs::current_path(old);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], platform::executablePath()->parent_path() / ".env");
    EXPECT_EQ(paths[1], dir.path() / ".env");
}

TEST(DotEnv, LoadReadsTheWorkingFolderFile) {
    TempDir dir;
    ScopedEnv env;
    for (const char* k : kKeys) env.set(k, std::nullopt);
    writeFile(dir / ".env", "SALDEX_URL=https://from-cwd.example/\nOAUTH_REDIRECT_PORT=8800\n");
    auto old = fs::current_path();
    fs::current_path(dir.path());
    auto cfg = load();
    fs::current_path(old);
    EXPECT_EQ(cfg->saldexUrl, "https://from-cwd.example");
    EXPECT_EQ(cfg->oauthRedirectPort, 8800);
}

TEST(DerivedURLs, ConcatenateWithOneSlash) {
    Config c;
    c.saldexUrl = "https://s.example";
    c.oauthRedirectPort = 9001;
    EXPECT_EQ(apiBase(c), "https://s.example/api/v1");
    EXPECT_EQ(authorizeUrl(c), "https://s.example/authorize");
    EXPECT_EQ(tokenUrl(c), "https://s.example/token");
    EXPECT_EQ(registerUrl(c), "https://s.example/register");
    EXPECT_EQ(loginUrl(c), "https://s.example/login");
    EXPECT_EQ(redirectUri(c), "http://127.0.0.1:9001/callback");
    EXPECT_EQ(redirectUri(Config{}), "http://127.0.0.1:8765/callback");
}

}  // namespace
}  // namespace saldex::config
