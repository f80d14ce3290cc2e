#include "app/state_file.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "platform/files.h"

namespace saldex::app {

using nlohmann::json;
using nlohmann::ordered_json;

std::string encodeState(const PersistedState& st) {
    ordered_json j = ordered_json::object();
    j["activeTunnels"] = st.activeTunnels ? ordered_json(*st.activeTunnels) : ordered_json(nullptr);
    j["autostartInitialized"] = st.autostartInitialized;
    if (!st.pohodaExePath.empty()) j["pohodaExePath"] = st.pohodaExePath;
    // A path with bytes that are not UTF-8 is written with U+FFFD rather than failing the write.
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

constexpr std::size_t kMaxStateFile = 1 << 20;

// Finds a member by its exact name, else case-insensitively (as the file's
// earlier writers matched names).
const json* member(const json& obj, const std::string& name) {
    if (auto it = obj.find(name); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (core::equalFold(it.key(), name)) return &it.value();
    }
    return nullptr;
}

}  // namespace

PersistedState decodeState(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !(j.is_object() || j.is_null())) return {};
    PersistedState st;
    if (j.is_null()) return st;

    if (const json* a = member(j, "activeTunnels"); a && !a->is_null()) {
        if (!a->is_array()) return {};
        std::vector<int64_t> ids;
        for (const auto& v : *a) {
            if (!v.is_number_integer()) return {};
            if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return {};
            ids.push_back(v.get<int64_t>());
        }
        st.activeTunnels = std::move(ids);
    }
    if (const json* b = member(j, "autostartInitialized"); b && !b->is_null()) {
        if (!b->is_boolean()) return {};
        st.autostartInitialized = b->get<bool>();
    }
    if (const json* p = member(j, "pohodaExePath"); p && !p->is_null()) {
        if (!p->is_string()) return {};
        st.pohodaExePath = p->get<std::string>();
    }
    return st;
}

PersistedState readStateFile(const std::filesystem::path& file) {
    auto text = platform::readRegularFile(file, kMaxStateFile);
    return text ? decodeState(*text) : PersistedState{};
}

}  // namespace saldex::app
