#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/open_url.h"
#include "platform/utf16_windows.h"

namespace saldex::platform {

core::Result<void> openUrl(asio::io_context&, const std::string& url) {
    // The shell would run a program or open a file for any other text.
    auto lower = url.substr(0, 8);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
        return core::fail("Adresu „" + url + "\" nelze otevřít v prohlížeči: není to webová adresa");
    }
    std::wstring w = widen(url);
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecute reports success as a value above 32.
    if (rc <= 32) return core::fail("nelze otevřít prohlížeč (kód " + std::to_string(rc) + ")");
    return {};
}

core::Result<void> openFolder(asio::io_context&, const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return core::fail("složka neexistuje");
    auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", dir.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) return core::fail("Průzkumníka nelze spustit (kód " + std::to_string(rc) + ")");
    return {};
}

}  // namespace saldex::platform
