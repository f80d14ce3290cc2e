#include "shell/webview_windows.h"

#include <fmt/format.h>
#include <shlobj.h>

#include "platform/utf16_windows.h"
#include "shell/tray_text.h"

namespace saldex::shell::win {

namespace {

constexpr const wchar_t* kClientKey = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

}  // namespace

std::optional<std::wstring> webView2RuntimeVersionAt(HKEY root, const std::wstring& key) {
    // Read as written: the 64-bit view, with WOW6432Node spelled out where it is meant.
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS) return std::nullopt;
    std::wstring value(64, L'\0');
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    LSTATUS rc = RegGetValueW(k, nullptr, L"pv", RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    if (rc == ERROR_MORE_DATA) {
        value.resize(bytes / sizeof(wchar_t) + 1);
        bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        rc = RegGetValueW(k, nullptr, L"pv", RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    }
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    value.resize(wcsnlen(value.c_str(), bytes / sizeof(wchar_t)));
    if (!webView2VersionInstalled(platform::narrow(value))) return std::nullopt;
    return value;
}

namespace {

std::wstring programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

std::optional<std::wstring> webView2RuntimeVersion() {
    const std::wstring machine = std::wstring(L"SOFTWARE\\") + kClientKey;
    const std::wstring machine32 = std::wstring(L"SOFTWARE\\WOW6432Node\\") + kClientKey;
    const std::wstring user = std::wstring(L"Software\\") + kClientKey;
    if (auto v = webView2RuntimeVersionAt(HKEY_LOCAL_MACHINE, machine32)) return v;
    if (auto v = webView2RuntimeVersionAt(HKEY_LOCAL_MACHINE, machine)) return v;
    return webView2RuntimeVersionAt(HKEY_CURRENT_USER, user);
}

core::Result<CreateEnvironmentFn> loadWebView2Loader() {
    std::wstring folder = programFolder();
    if (folder.empty()) return core::fail("složku programu nelze zjistit: " + platform::systemMessage(GetLastError()));
    std::wstring dll = folder + L"\\WebView2Loader.dll";
    // This folder and System32 only, whatever the working folder or PATH.
    HMODULE loader = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!loader) {
        return core::fail(fmt::format("{} nelze načíst: {}", platform::narrow(dll), platform::systemMessage(GetLastError())));
    }
    FARPROC create = GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions");
    if (!create) {
        FreeLibrary(loader);
        return core::fail(platform::narrow(dll) + " nemá funkci CreateCoreWebView2EnvironmentWithOptions");
    }
    // The loader stays loaded for the rest of the process: the environment lives in it.
    return reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void (*)()>(create));
}

std::wstring webViewDataFolder() {
    PWSTR local = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
        folder = std::wstring(local) + L"\\SaldexAgent";
        CreateDirectoryW(folder.c_str(), nullptr);
        folder += L"\\WebView2";
    }
    CoTaskMemFree(local);
    return folder;
}

std::string hresultText(HRESULT hr) { return fmt::format("chyba 0x{:08X}", static_cast<unsigned long>(hr)); }

std::string takeCoString(LPWSTR s) {
    std::string out = s ? platform::narrow(s) : std::string();
    CoTaskMemFree(s);
    return out;
}

}  // namespace saldex::shell::win
