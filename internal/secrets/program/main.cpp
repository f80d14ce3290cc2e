// saldex-secret-store: the agent's secrets in the Secret Service (GNOME Keyring, KWallet), in a
// program of its own that the agent starts for one request and that ends with it, so that the
// agent itself never maps libsecret and GLib.
//
//   In:  one JSON line {"op":"get"|"set"|"remove","key":"…"[,"value":"…"]} on standard input.
//   Out: one JSON line on standard output: {} for done or not found, {"value":"…"} for a found
//        entry, {"error":"…"} with the service's message when it could not be done.
// The value travels only through these lines, never through the arguments or the environment,
// which other users' processes may read.
#include <libsecret/secret.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/app_name.h"

namespace {

using json = nlohmann::json;

// One item per key, attributes naming the application and the key; the entries of every
// earlier version are found by them, so they never change.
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

constexpr const char* kApplication = saldex::core::kAppName;

json errorAnswer(GError* err, const char* fallback) {
    std::string text = err != nullptr && err->message != nullptr ? err->message : fallback;
    if (err != nullptr) g_error_free(err);
    return {{"error", text}};
}

// The value, or nothing when the entry is missing or the service cannot be read.
json lookup(const std::string& key) {
    GError* err = nullptr;
    gchar* value =
        secret_password_lookup_sync(schema(), nullptr, &err, "application", kApplication, "key", key.c_str(), nullptr);
    if (err != nullptr) return errorAnswer(err, "položku nelze načíst");
    if (value == nullptr) return json::object();
    json out = {{"value", std::string(value)}};
    secret_password_free(value);
    return out;
}

json store(const std::string& key, const std::string& value) {
    GError* err = nullptr;
    const std::string label = "Saldex Agent: " + key;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                             &err, "application", kApplication, "key", key.c_str(), nullptr);
    if (!ok || err != nullptr) return errorAnswer(err, "položku nelze uložit");
    return json::object();
}

// A missing entry counts as removed, also when the service cannot be read.
json clear(const std::string& key) {
    if (!lookup(key).contains("value")) return json::object();
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "application", kApplication, "key", key.c_str(), nullptr);
    if (err != nullptr) return errorAnswer(err, "položku nelze smazat");
    return json::object();
}

json answer(const json& request) {
    if (!request.is_object() || !request.contains("key") || !request["key"].is_string()) return nullptr;
    const std::string op = request.value("op", ""), key = request["key"];
    if (op == "get") return lookup(key);
    if (op == "remove") return clear(key);
    if (op == "set" && request.contains("value") && request["value"].is_string()) return store(key, request["value"]);
    return nullptr;
}

}  // namespace

int main() {
    std::string line;
    std::getline(std::cin, line);
    json out = answer(json::parse(line, nullptr, false));
    const bool understood = !out.is_null();
    if (!understood) out = {{"error", "neplatný požadavek"}};
    // A value that is not UTF-8 cannot go into JSON as it is; the agent stores only text.
    std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
    return understood ? 0 : 2;
}
