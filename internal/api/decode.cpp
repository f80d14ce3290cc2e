#include "api/decode.h"

#include <fmt/format.h>

#include <limits>

namespace saldex::api::decode {

namespace {

// No record reads deeper than this, so deeper containers are dropped while
// parsing: a hostile answer cannot make us build a huge nested tree.
constexpr int kMaxKeptDepth = 4;

// The answers hold hundreds of values; this many would take far more memory as
// records than as text (about 400 bytes for a company from "{}," of 3 bytes).
constexpr uint64_t kMaxValues = uint64_t{1} << 20;

// How many parser events pass between two looks at the context.
constexpr uint64_t kEventsPerCheck = 1 << 14;

// Builds the document from the parser's events in one pass, leaving out every
// container nested deeper than kMaxKeptDepth (with its member name), and stops
// when the context ends or the document holds too many values. The work is
// linear in the text whatever its shape.
class KeptTree {
public:
    KeptTree(json& root, const core::Context& ctx) : dom_(root), ctx_(ctx) {}

    bool null() { return value([this] { return dom_.null(); }); }
    bool boolean(bool v) { return value([&] { return dom_.boolean(v); }); }
    bool number_integer(json::number_integer_t v) { return value([&] { return dom_.number_integer(v); }); }
    bool number_unsigned(json::number_unsigned_t v) { return value([&] { return dom_.number_unsigned(v); }); }
    bool number_float(json::number_float_t v, const json::string_t& s) {
        return value([&] { return dom_.number_float(v, s); });
    }
    bool string(json::string_t& v) { return value([&] { return dom_.string(v); }); }
    bool binary(json::binary_t& v) { return value([&] { return dom_.binary(v); }); }

    bool key(json::string_t& k) {
        if (dropped_ == 0) key_ = std::move(k);
        return tick();
    }
    bool start_object(std::size_t n) { return open([&] { return dom_.start_object(n); }); }
    bool start_array(std::size_t n) { return open([&] { return dom_.start_array(n); }); }
    bool end_object() { return close([this] { return dom_.end_object(); }); }
    bool end_array() { return close([this] { return dom_.end_array(); }); }

    template <class Exception>
    bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
        return dom_.parse_error(pos, token, e);  // throws e
    }

    // Why the parse stopped early: the context's end or too many values.
    const std::optional<core::Error>& stopped() const { return stopped_; }

private:
    bool tick() {
        if (++events_ % kEventsPerCheck == 0) stopped_ = ctx_.err();
        return !stopped_;
    }
    bool count() {
        if (++built_ <= kMaxValues) return true;
        stopped_ = core::Error(fmt::format("JSON má víc než {} hodnot", kMaxValues));
        return false;
    }
    void flushKey() {
        if (key_) dom_.key(*key_);
        key_.reset();
    }
    template <class F>
    bool value(F&& add) {
        if (dropped_ > 0) return tick();
        flushKey();
        return count() && add() && tick();
    }
    template <class F>
    bool open(F&& add) {
        if (dropped_ > 0 || kept_ > kMaxKeptDepth) {
            ++dropped_;
            key_.reset();
            return tick();
        }
        flushKey();
        ++kept_;
        return count() && add() && tick();
    }
    template <class F>
    bool close(F&& end) {
        if (dropped_ > 0) {
            --dropped_;
            return tick();
        }
        --kept_;
        return end() && tick();
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    const core::Context& ctx_;
    std::optional<json::string_t> key_;  // a member name waits for its value, which may be dropped
    int kept_ = 0;                       // open containers that are built
    uint64_t dropped_ = 0;               // open containers that are left out
    uint64_t built_ = 0;                 // values and containers built
    uint64_t events_ = 0;
    std::optional<core::Error> stopped_;
};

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

core::Result<void> readJson(const json& j, std::string& out, const Where& at) {
    if (j.is_null()) return {};
    if (!j.is_string()) return core::fail(typeError(j, "řetězec", at));
    out = j.get_ref<const std::string&>();
    return {};
}

core::Result<void> readJson(const json& j, int64_t& out, const Where& at) {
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
    return core::fail(typeError(j, "celé číslo", at));
}

core::Result<void> readJson(const json& j, bool& out, const Where& at) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return core::fail(typeError(j, "logická hodnota", at));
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
    if (err_) return core::fail(*err_);
    return {};
}

core::Result<json> parse(std::string_view text, const core::Context& ctx, Rest rest) {
    json doc;
    KeptTree tree(doc, ctx);
    try {
        if (json::sax_parse(text.begin(), text.end(), &tree, json::input_format_t::json, rest == Rest::Refused)) {
            return doc;
        }
    } catch (const json::parse_error& e) {
        if (e.byte > text.size()) return core::fail("neočekávaný konec dat JSON");
        return core::fail(fmt::format("neplatný JSON na pozici {}", e.byte));
    } catch (const json::exception& e) {
        // A number beyond the range of a double ends the parse with out_of_range.
        return core::fail(fmt::format("neplatný JSON: {}", e.what()));
    }
    return core::fail(tree.stopped().value_or(core::Error("neplatný JSON")));
}

}  // namespace saldex::api::decode
