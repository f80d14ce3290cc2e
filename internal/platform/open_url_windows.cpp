#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/open_url.h"

namespace saldex::platform {

namespace {
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}
}  // namespace

core::Result<void> openURL(const std::string& url) {
    std::wstring w = widen(url);
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecute reports success as a value above 32.
    if (rc <= 32) return core::fail("nelze otevřít prohlížeč (kód " + std::to_string(rc) + ")");
    return {};
}

}  // namespace saldex::platform
