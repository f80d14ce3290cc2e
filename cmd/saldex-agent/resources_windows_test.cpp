// The built programs as Windows sees them: the agent's icon, version record and manifest
// (agent.rc), and which of the two programs is a GUI one.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.h"

namespace {

const wchar_t* const kAgent = L"" SALDEX_AGENT_PATH;
const wchar_t* const kCli = L"" SALDEX_CLI_PATH;

// The agent loaded for its resources only.
class AgentResources : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryExW(kAgent, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << "error " << GetLastError();
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
    }
    std::string resource(const wchar_t* type, int id) {
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
        if (!found) return {};
        HGLOBAL loaded = LoadResource(module_, found);
        auto* bytes = static_cast<const char*>(LockResource(loaded));
        return bytes ? std::string(bytes, SizeofResource(module_, found)) : std::string();
    }
    HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST_F(AgentResources, IconOneHoldsEverySizeWindowsAsksFor) {
    std::string group = resource(RT_GROUP_ICON, 1);
    ASSERT_GE(group.size(), 6u);
    WORD count = 0;
    std::memcpy(&count, group.data() + 4, sizeof count);
    ASSERT_EQ(group.size(), 6 + count * sizeof(GroupIconEntry));
    std::set<int> sizes;
    for (WORD i = 0; i < count; ++i) {
        GroupIconEntry e;
        std::memcpy(&e, group.data() + 6 + i * sizeof e, sizeof e);
        int size = e.width == 0 ? 256 : e.width;
        EXPECT_EQ(e.width, e.height);
        EXPECT_EQ(e.bitCount, 32);
        sizes.insert(size);
        std::string image = resource(RT_ICON, e.id);
        EXPECT_EQ(image.size(), e.bytes) << "entry " << size;
        EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "entry " << size;
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 256}));
}

TEST_F(AgentResources, TheShellLoadsTheIconAtTraySize) {
    // What the shell calls for its window and tray icons.
    for (int size : {16, 32, 256}) {
        auto icon = static_cast<HICON>(LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
        ASSERT_NE(icon, nullptr) << size << ": error " << GetLastError();
        ICONINFO info{};
        ASSERT_TRUE(GetIconInfo(icon, &info));
        BITMAP bitmap{};
        GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
}

TEST(AgentVersionRecord, NamesTheProductAndTheBuildsVersion) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(kAgent, &ignored);
    ASSERT_GT(size, 0u) << "error " << GetLastError();
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(kAgent, 0, size, data.data()));
    auto text = [&](const wchar_t* name) {
        std::wstring path = std::wstring(L"\\StringFileInfo\\040504B0\\") + name;
        wchar_t* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return std::wstring();
        return std::wstring(value);
    };
    EXPECT_EQ(text(L"ProductName"), L"Saldex Agent");
    EXPECT_EQ(text(L"FileDescription"), L"Saldex Agent");
    EXPECT_EQ(text(L"CompanyName"), L"Saldex");
    EXPECT_EQ(text(L"OriginalFilename"), L"saldex-agent.exe");
    EXPECT_EQ(text(L"LegalCopyright"), L"\u00a9 Saldex");
    const std::string version = saldex::buildinfo::version();
    EXPECT_EQ(text(L"FileVersion"), std::wstring(version.begin(), version.end()));
    EXPECT_EQ(text(L"ProductVersion"), std::wstring(version.begin(), version.end()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    // vX.Y.Z[.W] gives its numbers (16 bits each), any other version 0.0.0.0.
    DWORD ms = 0, ls = 0;
    std::smatch m;
    if (std::regex_match(version, m, std::regex(R"(v?(\d{1,5})\.(\d{1,5})\.(\d{1,5})(?:\.(\d{1,5}))?)"))) {
        unsigned long n[4] = {std::stoul(m[1].str()), std::stoul(m[2].str()), std::stoul(m[3].str()),
                              m[4].matched ? std::stoul(m[4].str()) : 0};
        if (n[0] <= 0xFFFF && n[1] <= 0xFFFF && n[2] <= 0xFFFF && n[3] <= 0xFFFF) {
            ms = n[0] << 16 | n[1];
            ls = n[2] << 16 | n[3];
        }
    }
    EXPECT_EQ(fixed->dwFileVersionMS, ms) << version;
    EXPECT_EQ(fixed->dwFileVersionLS, ls) << version;
    EXPECT_EQ(fixed->dwProductVersionMS, ms) << version;
    EXPECT_EQ(fixed->dwProductVersionLS, ls) << version;
}

TEST_F(AgentResources, ManifestAsksForPerMonitorDpiCommonControlsAndNoElevation) {
    std::string manifest = resource(MAKEINTRESOURCEW(24), 1);  // RT_MANIFEST, the process's own
    ASSERT_FALSE(manifest.empty());
    for (const char* part : {"<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>",
                             ">PerMonitorV2,PerMonitor</dpiAwareness>", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "<requestedExecutionLevel level=\"asInvoker\"",
                             "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
}

// The subsystem field of a program's PE header.
WORD subsystemOf(const wchar_t* path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < sizeof(IMAGE_DOS_HEADER)) return 0;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, bytes.data(), sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || bytes.size() < dos.e_lfanew + sizeof(IMAGE_NT_HEADERS64)) return 0;
    IMAGE_NT_HEADERS64 nt;
    std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
    return nt.Signature == IMAGE_NT_SIGNATURE ? nt.OptionalHeader.Subsystem : 0;
}

TEST(ProgramSubsystem, TheAgentIsAWindowsProgramTheCliAConsoleOne) {
    EXPECT_EQ(subsystemOf(kAgent), IMAGE_SUBSYSTEM_WINDOWS_GUI);
    EXPECT_EQ(subsystemOf(kCli), IMAGE_SUBSYSTEM_WINDOWS_CUI);
}

}  // namespace
