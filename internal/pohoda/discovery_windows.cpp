#include <windows.h>

#include "platform/utf16_windows.h"
#include "pohoda/pohoda.h"

namespace saldex::pohoda {

namespace {

// The App Paths key's default value in one registry view; "" when missing or not a string.
std::string appPath(REGSAM view) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Pohoda.exe", 0,
                      KEY_READ | view, &key) != ERROR_SUCCESS) {
        return "";
    }
    DWORD type = 0, size = 0;
    std::string out;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
        size > 0) {
        std::wstring w(size / sizeof(wchar_t), L'\0');
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(w.data()), &size) ==
            ERROR_SUCCESS) {
            w.resize(wcsnlen(w.c_str(), w.size()));
            out = platform::narrow(w);
        }
    }
    RegCloseKey(key);
    return out;
}

}  // namespace

std::vector<std::string> defaultExeDirs() {
    std::vector<std::string> out;
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        if (std::string p = appPath(view); !p.empty()) out.push_back(p);
    }
    return out;
}

}  // namespace saldex::pohoda
