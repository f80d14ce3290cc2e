#include "shell/webview_windows.h"

#include <gtest/gtest.h>

#include <string>

namespace saldex::shell::win {
namespace {

// A key of the current user's of our own, removed afterwards.
class RuntimeKey : public ::testing::Test {
protected:
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
    void setPv(const std::wstring& value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"pv", REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    const std::wstring key = L"Software\\SaldexAgentTest\\EdgeUpdate-" + std::to_wstring(GetCurrentProcessId());
};

TEST_F(RuntimeKey, VersionOnlyWhenTheValueNamesAnInstalledRuntime) {
    EXPECT_FALSE(webView2RuntimeVersionAt(HKEY_CURRENT_USER, key)) << "no key";
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    EXPECT_FALSE(webView2RuntimeVersionAt(HKEY_CURRENT_USER, key)) << "no value";
    DWORD number = 120;
    RegSetValueExW(k, L"pv", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(k);
    EXPECT_FALSE(webView2RuntimeVersionAt(HKEY_CURRENT_USER, key)) << "a number";

    struct Case {
        std::wstring pv;
        bool installed;
    };
    const Case cases[] = {
        {L"", false},
        {L"0.0.0.0", false},
        {L"120.0.2210.91", true},
        // Longer than the first read's buffer.
        {L"131.0.2903.40" + std::wstring(90, L'1'), true},
    };
    for (const auto& c : cases) {
        setPv(c.pv);
        auto got = webView2RuntimeVersionAt(HKEY_CURRENT_USER, key);
        EXPECT_EQ(got.has_value(), c.installed) << c.pv.size();
        if (got) {
            EXPECT_EQ(*got, c.pv);
        }
    }
}

TEST(WebView2Loader, MissingBesideTheProgramIsAnErrorNamingIt) {
    // The tests' folder has no loader; the agent's has it copied beside it by the build.
    auto create = loadWebView2Loader();
    ASSERT_FALSE(create);
    EXPECT_NE(create.error().text().find("WebView2Loader.dll"), std::string::npos) << create.error().text();
    EXPECT_EQ(hresultText(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), "chyba 0x80070002");
}

}  // namespace
}  // namespace saldex::shell::win
