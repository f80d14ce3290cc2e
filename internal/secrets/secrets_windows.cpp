// The Windows Credential Manager store: one generic credential "SaldexAgent:" + key.
#include <windows.h>
#include <wincred.h>

#include <optional>
#include <string>

#include "secrets/system_store.h"
#include "core/app_name.h"
#include "platform/utf16_windows.h"

namespace saldex::secrets {

namespace {

// The key "refresh_token" becomes the target "SaldexAgent:refresh_token"; changing the prefix or
// separator would leave entries already saved out of reach.
std::wstring targetName(const std::string& key) { return platform::widen(std::string(core::kAppName) + ":" + key); }

// CRED_MAX_CREDENTIAL_BLOB_SIZE of the Windows SDK; mingw-w64's header still has the
// 512 bytes of Windows versions before Vista.
constexpr size_t kMaxBlob = 5 * 512;

// Must be called straight after the failed call, before another Windows call can replace the
// thread's last error code.
core::Error lastError() { return core::Error(platform::systemMessage(GetLastError())); }

class WindowsStore : public Store {
public:
    core::Result<void> remove(const std::string& key) override {
        auto target = targetName(key);
        PCREDENTIALW cred = nullptr;
        // A failed read counts as nothing to remove, so removing a key that was never set
        // succeeds.
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return {};
        CredFree(cred);
        if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return core::fail(lastError());
        return {};
    }

    std::optional<std::string> get(const std::string& key) override {
        auto target = targetName(key);
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return std::nullopt;
        // The blob has no terminator, so its length comes from the size field and zero bytes
        // inside the value survive. The copy has to be made before CredFree releases the buffer.
        std::string value(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
        CredFree(cred);
        return value;
    }

    core::Result<void> set(const std::string& key, const std::string& value) override {
        // The Credential Manager refuses a bigger blob with a bare "invalid parameter".
        if (value.size() > kMaxBlob) {
            return core::fail("Tajný údaj „" + key + "\" je delší než " + std::to_string(kMaxBlob) +
                              " bajtů, které Správce pověření uloží");
        }
        auto target = targetName(key);
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        // The structure only borrows the buffers of target and value, so both must stay alive
        // until CredWriteW returns.
        cred.TargetName = target.data();
        cred.CredentialBlobSize = static_cast<DWORD>(value.size());
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
        // Keeps the entry for this user's later logon sessions on this computer, without roaming
        // to others.
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        // An existing credential with the same target and type is overwritten.
        if (!CredWriteW(&cred, 0)) return core::fail(lastError());
        return {};
    }
};

}  // namespace

std::shared_ptr<Store> systemStore() { return std::make_shared<WindowsStore>(); }

}  // namespace saldex::secrets
