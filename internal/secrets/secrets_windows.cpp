// The Windows Credential Manager store: one generic credential "SaldexAgent:" + key.
#include <windows.h>
#include <wincred.h>

#include <string>

#include "secrets/system_store.h"
#include "core/app_name.h"

namespace saldex::secrets {

namespace {

std::wstring targetName(const std::string& key) {
    std::string t = std::string(core::kAppName) + ":" + key;
    int n = MultiByteToWideChar(CP_UTF8, 0, t.data(), static_cast<int>(t.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, t.data(), static_cast<int>(t.size()), w.data(), n);
    return w;
}

core::Error lastError() {
    DWORD code = GetLastError();
    wchar_t* buf = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (buf != nullptr) {
        int n = WideCharToMultiByte(CP_UTF8, 0, buf, -1, nullptr, 0, nullptr, nullptr);
        text.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
        WideCharToMultiByte(CP_UTF8, 0, buf, -1, text.data(), n, nullptr, nullptr);
        LocalFree(buf);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return core::Error(text);
}

class winStore : public Store {
public:
    core::Result<void> Delete(const std::string& key) override {
        auto target = targetName(key);
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return {};
        CredFree(cred);
        if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return std::unexpected(lastError());
        return {};
    }

    std::pair<std::string, bool> Get(const std::string& key) override {
        auto target = targetName(key);
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return {"", false};
        std::string value(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
        CredFree(cred);
        return {value, true};
    }

    core::Result<void> Set(const std::string& key, const std::string& value) override {
        auto target = targetName(key);
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target.data();
        cred.CredentialBlobSize = static_cast<DWORD>(value.size());
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!CredWriteW(&cred, 0)) return std::unexpected(lastError());
        return {};
    }
};

}  // namespace

std::shared_ptr<Store> systemStore() { return std::make_shared<winStore>(); }

}  // namespace saldex::secrets
