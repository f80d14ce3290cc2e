// The agent's value in the current user's Run key.
#include <windows.h>

#include <string>

#include "autostart/autostart.h"
#include "core/app_name.h"
#include "platform/paths.h"
#include "platform/utf16_windows.h"

namespace saldex::autostart {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = core::kAppNameWide;

core::Error registryError(const char* what, LSTATUS rc) {
    return core::Error(std::string(what) + ": " + platform::systemMessage(static_cast<DWORD>(rc)));
}

// The Run key opened with the given rights; closed with the object.
class RunKey {
public:
    explicit RunKey(REGSAM access) { rc_ = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key_); }
    ~RunKey() {
        if (rc_ == ERROR_SUCCESS) RegCloseKey(key_);
    }
    RunKey(const RunKey&) = delete;
    RunKey& operator=(const RunKey&) = delete;
    LSTATUS status() const { return rc_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
    LSTATUS rc_;
};

}  // namespace

core::Result<void> enable() {
    auto agent = agentProgram();
    if (!agent) return core::fail(agent.error());
    RunKey key(KEY_SET_VALUE);
    if (key.status() != ERROR_SUCCESS) return core::fail(registryError("Klíč Run nelze otevřít", key.status()));
    const std::wstring data = L"\"" + agent->wstring() + L"\" --minimized";
    auto rc = RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return core::fail(registryError("Automatické spuštění nelze zapnout", rc));
    return {};
}

core::Result<void> disable() {
    RunKey key(KEY_SET_VALUE);
    if (key.status() != ERROR_SUCCESS) return core::fail(registryError("Klíč Run nelze otevřít", key.status()));
    auto rc = RegDeleteValueW(key.get(), kValueName);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        return core::fail(registryError("Automatické spuštění nelze vypnout", rc));
    }
    return {};
}

core::Result<bool> isEnabled() {
    RunKey key(KEY_QUERY_VALUE);
    if (key.status() != ERROR_SUCCESS) return core::fail(registryError("Klíč Run nelze otevřít", key.status()));
    DWORD size = 0;
    auto rc = RegGetValueW(key.get(), nullptr, kValueName, RRF_RT_REG_SZ, nullptr, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS) return core::fail(registryError("Hodnotu automatického spuštění nelze přečíst", rc));
    return true;
}

}  // namespace saldex::autostart
