#include "api/decode.h"

#include <fmt/format.h>

#include <limits>

namespace saldex::api::decode {

namespace {

// No record reads deeper than this, so deeper containers are dropped while
// parsing: a hostile answer cannot make us build a huge nested tree.
constexpr int kMaxKeptDepth = 4;

// Name of a JSON value's kind, nominative and genitive.
std::string_view kindName(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "logická hodnota";
        case json::value_t::string: return "řetězec";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "celé číslo";
        case json::value_t::number_float: return "desetinné číslo";
        case json::value_t::object: return "objekt";
        case json::value_t::array: return "pole";
        default: return "neznámá hodnota";
    }
}

std::string_view genitive(std::string_view nominative) {
    if (nominative == "řetězec") return "řetězce";
    if (nominative == "celé číslo") return "celého čísla";
    if (nominative == "logická hodnota") return "logické hodnoty";
    if (nominative == "objekt") return "objektu";
    return nominative;  // "pole" is the same
}

std::string subject(const Where& at) {
    return at.path().empty() ? std::string("dokumentu") : fmt::format("hodnoty „{}\"", at.path());
}

}  // namespace

Where Where::member(std::string_view key) const {
    Where w;
    w.path_ = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    return w;
}

Where Where::index(size_t i) const {
    Where w;
    w.path_ = fmt::format("{}[{}]", path_, i);
    return w;
}

core::Error typeError(const json& j, std::string_view expected, const Where& at) {
    return core::Error(
        fmt::format("nesprávný typ {}: {} místo {}", subject(at), kindName(j), genitive(expected)));
}

core::Result<void> readJSON(const json& j, std::string& out, const Where& at) {
    if (j.is_null()) return {};
    if (!j.is_string()) return std::unexpected(typeError(j, "řetězec", at));
    out = j.get_ref<const std::string&>();
    return {};
}

core::Result<void> readJSON(const json& j, int64_t& out, const Where& at) {
    if (j.is_null()) return {};
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        out = j.get<int64_t>();
        return {};
    }
    if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return core::fail(fmt::format("{} je mimo rozsah celého čísla", subject(at)));
        }
        out = static_cast<int64_t>(u);
        return {};
    }
    return std::unexpected(typeError(j, "celé číslo", at));
}

core::Result<void> readJSON(const json& j, bool& out, const Where& at) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return std::unexpected(typeError(j, "logická hodnota", at));
    out = j.get<bool>();
    return {};
}

Object::Object(const json& j, const Where& at) : at_(at) {
    if (j.is_object()) {
        obj_ = &j;
    } else if (!j.is_null()) {
        err_ = typeError(j, "objekt", at);
    }
}

core::Result<void> Object::done() const {
    if (err_) return std::unexpected(*err_);
    return {};
}

core::Result<json> parse(std::string_view text) {
    auto keep = [](int depth, json::parse_event_t event, json&) {
        if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
            return depth <= kMaxKeptDepth;
        }
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), keep);
    } catch (const json::parse_error& e) {
        if (e.byte > text.size()) return core::fail("neočekávaný konec dat JSON");
        return core::fail(fmt::format("neplatný JSON na pozici {}", e.byte));
    } catch (const json::exception& e) {
        // A number beyond the range of a double ends the parse with out_of_range.
        return core::fail(fmt::format("neplatný JSON: {}", e.what()));
    }
}

}  // namespace saldex::api::decode
