#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

#include "platform/paths.h"

namespace saldex::platform {

namespace fs = std::filesystem;

core::Result<fs::path> userConfigDir() {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
    if (FAILED(hr) || raw == nullptr) {
        if (raw) CoTaskMemFree(raw);
        const wchar_t* appData = _wgetenv(L"AppData");
        if (appData == nullptr || *appData == 0) return core::fail("%AppData% is not defined");
        return fs::path(appData);
    }
    fs::path p(raw);
    CoTaskMemFree(raw);
    return p;
}

fs::path tempDir() {
    // The answer is at most MAX_PATH + 1 characters and ends with a backslash.
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buf)), buf);
    if (n == 0 || n >= std::size(buf)) return fs::path(L"C:\\Windows\\Temp");
    return fs::path(std::wstring(buf, n)).parent_path();
}

core::Result<fs::path> executablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return core::fail("GetModuleFileNameW failed");
        if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace saldex::platform
