#pragma once

// Strict JSON decoding of the service's answers into records: a member of the
// wrong type is an error (not a silent conversion), missing and null members
// leave the field as it was, members a record does not name are ignored.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace saldex::api::decode {

using nlohmann::json;

// Where a value sits in the document, for error texts ("member[3].id").
class Where {
public:
    Where() = default;  // the document itself
    Where member(std::string_view key) const;
    Where index(size_t i) const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

core::Error typeError(const json& j, std::string_view expected, const Where& at);

core::Result<void> readJson(const json& j, std::string& out, const Where& at);
core::Result<void> readJson(const json& j, int64_t& out, const Where& at);
core::Result<void> readJson(const json& j, bool& out, const Where& at);

// null clears an optional; any other value is read into it.
template <class T>
core::Result<void> readJson(const json& j, std::optional<T>& out, const Where& at) {
    if (j.is_null()) {
        out.reset();
        return {};
    }
    T v{};
    if (auto r = readJson(j, v, at); !r) return r;
    out = std::move(v);
    return {};
}

template <class T>
core::Result<void> readJson(const json& j, std::vector<T>& out, const Where& at) {
    if (j.is_null()) {
        out.clear();
        return {};
    }
    if (!j.is_array()) return core::fail(typeError(j, "pole", at));
    out.clear();
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
        T v{};
        if (auto r = readJson(j[i], v, at.index(i)); !r) return r;
        out.push_back(std::move(v));
    }
    return {};
}

// Reads the members of one JSON object into fields; the first error wins.
class Object {
public:
    Object(const json& j, const Where& at);

    template <class T>
    Object& field(const char* key, T& out) {
        if (err_ || obj_ == nullptr) return *this;
        auto it = obj_->find(key);
        if (it == obj_->end()) return *this;
        if (auto r = readJson(*it, out, at_.member(key)); !r) err_ = r.error();
        return *this;
    }

    core::Result<void> done() const;

private:
    const json* obj_ = nullptr;
    Where at_;
    std::optional<core::Error> err_;
};

// What may follow the JSON value besides white space.
enum class Rest { Refused, Ignored };

// Parses one JSON value in time linear in the text. Containers nested deeper than
// any record reads are left out, not built. Stops with the context's error when
// the context ends first.
core::Result<json> parse(std::string_view text, const core::Context& ctx = core::Context::background(),
                         Rest rest = Rest::Refused);

// parse + readJSON into a fresh T.
template <class T>
core::Result<T> decodeJson(std::string_view text, const core::Context& ctx = core::Context::background()) {
    auto doc = parse(text, ctx);
    if (!doc) return core::fail(doc.error());
    T out{};
    if (auto r = readJson(*doc, out, Where{}); !r) return core::fail(r.error());
    return out;
}

}  // namespace saldex::api::decode
