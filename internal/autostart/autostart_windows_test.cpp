#include <windows.h>

#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace saldex::autostart {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value read past the package: its type and data, or nullopt when missing.
std::optional<std::pair<DWORD, std::wstring>> readRaw() {
    DWORD type = 0, size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"SaldexAgent", RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring data(size / sizeof(wchar_t), L'\0');
    RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"SaldexAgent", RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
    data.resize(wcsnlen(data.c_str(), data.size()));
    return std::make_pair(type, data);
}

void writeRaw(DWORD type, const void* data, DWORD size) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"SaldexAgent", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

class RunKey : public ::testing::Test {
protected:
    void SetUp() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"SaldexAgent"); }
    void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"SaldexAgent"); }
};

// The entry names the agent beside the running program, whichever program (here the test,
// as saldex-cli.exe would) turns it on.
TEST_F(RunKey, EnableWritesTheQuotedAgentMinimizedAndReplaces) {
    const std::wstring other = L"\"C:\\Jiný agent\\saldex-agent.exe\" --minimized";
    writeRaw(REG_SZ, other.c_str(), static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)));
    EXPECT_EQ(isEnabled(), true);  // another copy's entry still counts

    ASSERT_TRUE(enable());
    auto self = platform::executablePath();
    ASSERT_TRUE(self);
    auto raw = readRaw();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->first, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(raw->second, L"\"" + (self->parent_path() / L"saldex-agent.exe").wstring() + L"\" --minimized");
    EXPECT_EQ(isEnabled(), true);
}

TEST_F(RunKey, DisableRemovesAndAMissingValueIsSuccess) {
    EXPECT_EQ(isEnabled(), false);
    EXPECT_TRUE(disable());
    ASSERT_TRUE(enable());
    EXPECT_TRUE(disable());
    EXPECT_FALSE(readRaw());
    EXPECT_EQ(isEnabled(), false);
}

TEST_F(RunKey, ValueOfAnotherTypeIsOffWithTheError) {
    DWORD number = 1;
    writeRaw(REG_DWORD, &number, sizeof number);
    auto r = isEnabled();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Hodnotu automatického spuštění nelze přečíst: ")) << r.error().text();
    // Enabling replaces it with the right type.
    ASSERT_TRUE(enable());
    EXPECT_EQ(readRaw()->first, static_cast<DWORD>(REG_SZ));
}

}  // namespace
}  // namespace saldex::autostart
