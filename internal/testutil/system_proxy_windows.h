#pragma once

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace saldex::testutil {

// Sets the current user's proxy settings (Internet Options) for a test and puts the
// user's own back afterwards. WinHTTP on wine 8 reads only the DefaultConnectionSettings
// record under Connections; Windows keeps ProxyEnable, ProxyServer and ProxyOverride
// beside it, so both are written, alike.
class ScopedSystemProxy {
public:
    // The record's flags, as Internet Options sets them.
    static constexpr DWORD kDirect = 1, kManual = 2, kScript = 4, kAutoDetect = 8;

    ScopedSystemProxy(const std::string& servers, const std::string& bypass, DWORD flags = kDirect | kManual,
                      const std::string& scriptUrl = {}) {
        for (auto& v : saved_) v.read();
        std::string record;
        auto dword = [&](DWORD v) { record.append(reinterpret_cast<const char*>(&v), sizeof v); };
        auto text = [&](const std::string& s) {
            dword(static_cast<DWORD>(s.size()));
            record += s;
        };
        dword(0x46);  // the record's version since Windows 7
        dword(1);     // a change counter
        dword(flags);
        text(servers);
        text(bypass);
        text(scriptUrl);
        record.append(32, '\0');  // automatic detection's own state, unused here
        saved_[0].write(REG_BINARY, record);
        saved_[1].write(REG_DWORD, std::string((flags & kManual) != 0 ? "\1\0\0\0" : "\0\0\0\0", 4));
        saved_[2].write(REG_SZ, wide(servers));
        saved_[3].write(REG_SZ, wide(bypass));
    }
    ~ScopedSystemProxy() {
        for (auto& v : saved_) v.restore();
    }
    ScopedSystemProxy(const ScopedSystemProxy&) = delete;
    ScopedSystemProxy& operator=(const ScopedSystemProxy&) = delete;

private:
    static constexpr const wchar_t* kSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

    // An ASCII text as the bytes of a REG_SZ, its terminator included.
    static std::string wide(const std::string& s) {
        std::string out;
        for (char c : s + '\0') out += {c, '\0'};
        return out;
    }

    struct Value {
        std::wstring key;
        std::wstring name;
        std::optional<std::pair<DWORD, std::string>> before;

        void read() {
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return;
            DWORD type = 0, size = 0;
            if (RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
                std::string data(size, '\0');
                if (RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
                    ERROR_SUCCESS) {
                    data.resize(size);
                    before = std::make_pair(type, std::move(data));
                }
            }
            RegCloseKey(k);
        }
        void write(DWORD type, const std::string& data) const {
            HKEY k = nullptr;
            if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
                ERROR_SUCCESS)
                return;
            RegSetValueExW(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
            RegCloseKey(k);
        }
        void restore() const {
            if (before) {
                write(before->first, before->second);
                return;
            }
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return;
            RegDeleteValueW(k, name.c_str());
            RegCloseKey(k);
        }
    };
    std::array<Value, 4> saved_{{
        {std::wstring(kSettings) + L"\\Connections", L"DefaultConnectionSettings", {}},
        {kSettings, L"ProxyEnable", {}},
        {kSettings, L"ProxyServer", {}},
        {kSettings, L"ProxyOverride", {}},
    }};
};

}  // namespace saldex::testutil
