// The Secret Service store: one item per key, attributes naming the application and the key.
#include <libsecret/secret.h>

#include <optional>
#include <string>

#include "secrets/system_store.h"
#include "core/app_name.h"

namespace saldex::secrets {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "cz.saldex.Agent",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

constexpr const char* kApplication = core::kAppName;

core::Error takeError(GError* err, const char* fallback) {
    std::string text = err != nullptr && err->message != nullptr ? err->message : fallback;
    if (err != nullptr) g_error_free(err);
    return core::Error(text);
}

class SecretServiceStore : public Store {
public:
    core::Result<void> remove(const std::string& key) override {
        if (!get(key)) return {};
        GError* err = nullptr;
        secret_password_clear_sync(schema(), nullptr, &err, "application", kApplication, "key", key.c_str(), nullptr);
        if (err != nullptr) return core::fail(takeError(err, "položku nelze smazat"));
        return {};
    }

    std::optional<std::string> get(const std::string& key) override {
        GError* err = nullptr;
        gchar* value =
            secret_password_lookup_sync(schema(), nullptr, &err, "application", kApplication, "key", key.c_str(), nullptr);
        if (err != nullptr) g_error_free(err);
        if (value == nullptr) return std::nullopt;
        std::string out(value);
        secret_password_free(value);
        return out;
    }

    core::Result<void> set(const std::string& key, const std::string& value) override {
        GError* err = nullptr;
        const std::string label = "Saldex Agent: " + key;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &err, "application", kApplication, "key", key.c_str(),
                                                 nullptr);
        if (!ok || err != nullptr) return core::fail(takeError(err, "položku nelze uložit"));
        return {};
    }
};

}  // namespace

std::shared_ptr<Store> systemStore() { return std::make_shared<SecretServiceStore>(); }

}  // namespace saldex::secrets
