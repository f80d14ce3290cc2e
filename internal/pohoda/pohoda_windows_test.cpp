#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/environment.h"
#include "platform/utf16_windows.h"
#include "pohoda/pohoda.h"
#include "standin/pohoda_standin.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::pohoda {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Context;
using platform::pathToUtf8;

constexpr const wchar_t* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Pohoda.exe";

// Writes (or with nullopt removes) the App Paths default value in one registry view.
void setAppPath(REGSAM view, const std::optional<std::string>& path, DWORD type = REG_SZ) {
    if (!path) {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kAppPaths, view, 0);
        return;
    }
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAppPaths, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    std::wstring w = platform::widen(*path);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, type, reinterpret_cast<const BYTE*>(w.c_str()),
                             static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class PohodaWindows : public ::testing::Test {
protected:
    void SetUp() override {
        clear();
        for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) env.set(var, std::nullopt);
        env.set("AppData", pathToUtf8(dir / "appdata"));
        env.set("SALDEX_POHODA_FIXTURE", std::nullopt);
    }
    void TearDown() override { clear(); }
    void clear() {
        setAppPath(KEY_WOW64_32KEY, std::nullopt);
        setAppPath(KEY_WOW64_64KEY, std::nullopt);
    }

    testutil::ScopedEnv env;
    testutil::TempDir dir;
    Installation installation;
};

// Whether the two registry views keep one App Paths key: wine 8 does, Windows does not.
bool viewsShared() {
    setAppPath(KEY_WOW64_32KEY, "32");
    setAppPath(KEY_WOW64_64KEY, "64");
    wchar_t buf[8] = {};
    DWORD size = sizeof buf;
    RegGetValueW(HKEY_LOCAL_MACHINE, kAppPaths, nullptr, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, buf, &size);
    return std::wstring(buf) == L"64";
}

TEST_F(PohodaWindows, AppPathsFromBothViewsThirtyTwoBitFirst) {
    EXPECT_TRUE(defaultExeDirs().empty());
    const bool shared = viewsShared();
    const std::string x86 = "C:\\Program Files (x86)\\STORMWARE\\POHODA Účto\\Pohoda.exe";
    const std::string x64 = "D:\\Účetnictví\\Pohoda.exe";
    setAppPath(KEY_WOW64_32KEY, x86);
    setAppPath(KEY_WOW64_64KEY, x64);
    EXPECT_EQ(defaultExeDirs(), (std::vector<std::string>{shared ? x64 : x86, x64}));
    // The same path in both views is listed twice and searched once, first of all.
    setAppPath(KEY_WOW64_32KEY, x86);
    setAppPath(KEY_WOW64_64KEY, x86);
    EXPECT_EQ(defaultExeDirs(), (std::vector<std::string>{x86, x86}));
    auto candidates = candidatePaths();
    EXPECT_EQ(std::count(candidates.begin(), candidates.end(), x86), 1);
    EXPECT_EQ(candidates.front(), x86);
    // A value of another type is skipped.
    setAppPath(KEY_WOW64_32KEY, "C:\\Jinde\\Pohoda.exe", REG_BINARY);
    EXPECT_EQ(defaultExeDirs(), shared ? std::vector<std::string>{} : std::vector<std::string>{x86});
}

// The stand-in installed the way a Czech installation often is, found and run from there.
TEST_F(PohodaWindows, InstallationInCzechFoldersIsFoundAndListed) {
    const nlohmann::json units = {
        {"instances", {{{"name", "Stavby Čížek 2024"}, {"ico", "12345678"}, {"year", "2024"}, {"port", 5999}}}}};
    fs::path base = dir / "Účetnictví" / "STORMWARE";
    auto exe = standin::installPohodaStandin(SALDEX_POHODA_STANDIN, base / "POHODA Účto", units);
    env.set("ProgramFiles", pathToUtf8(dir / "Účetnictví"));

    auto found = installation.locate();
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, pathToUtf8(exe));
    EXPECT_TRUE(validateExe(*found));

    auto listed = installation.list(Context::withTimeout(Context::background(), 60s));
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "Stavby Čížek 2024");
    EXPECT_EQ((*listed)[0].port, 5999);
    // The stand-in logs what it was asked, the listing file's path among it.
    std::ifstream log(exe.parent_path() / "calls.log");
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_TRUE(line.starts_with("/http list:xml ")) << line;

    // A path picked by hand, remembered and used while nothing else is found.
    env.set("ProgramFiles", std::nullopt);
    EXPECT_FALSE(installation.locate());
    installation.setSavedExePath(pathToUtf8(exe));
    EXPECT_EQ(installation.locate(), pathToUtf8(exe));
    installation.setConfiguredExePath(pathToUtf8(dir / "Účetnictví" / "chybí" / "Pohoda.exe"));
    auto missing = installation.locate();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "Pohoda.exe na zadané cestě neexistuje: " + pathToUtf8(dir / "Účetnictví" / "chybí" / "Pohoda.exe"));
}

}  // namespace
}  // namespace saldex::pohoda
