#include "bridge/arguments.h"

#include <fmt/format.h>

#include <variant>
#include <vector>

namespace saldex::bridge {

namespace {

std::string kindOf(const json& j) {
    switch (j.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "pravdivostní hodnota";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "celé číslo";
        case json::value_t::number_float:
            return "desetinné číslo";
        case json::value_t::string:
            return "text";
        case json::value_t::array:
            return "pole";
        case json::value_t::object:
            return "objekt";
        default:
            return "neznámá hodnota";
    }
}

constexpr const char* kInteger = "celé číslo";
constexpr const char* kText = "text";
constexpr const char* kBoolean = "pravdivostní hodnota";

core::Error expected(const std::string& want, const json& got) {
    return core::Error(fmt::format("má být {}, je {}", want, kindOf(got)));
}

core::Result<int64_t> readInteger(const json& j) {
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return core::fail("je celé číslo mimo rozsah");
    }
    if (!j.is_number_integer()) return core::fail(expected(kInteger, j));
    return j.get<int64_t>();
}

core::Result<std::string> readText(const json& j) {
    if (!j.is_string()) return core::fail(expected(kText, j));
    return j.get<std::string>();
}

core::Result<bool> readBoolean(const json& j) {
    if (!j.is_boolean()) return core::fail(expected(kBoolean, j));
    return j.get<bool>();
}

// One key of an object argument and the member it fills.
template <class T>
struct Field {
    const char* key;
    std::variant<int64_t T::*, std::string T::*, bool T::*> member;
};

template <class T>
std::string describeObject(const std::vector<Field<T>>& fields) {
    std::string out = "objekt {";
    for (size_t i = 0; i < fields.size(); ++i) {
        const char* kind = std::visit(
            [](auto m) -> const char* {
                using M = std::remove_cvref_t<decltype(std::declval<T>().*m)>;
                if constexpr (std::is_same_v<M, int64_t>) return kInteger;
                if constexpr (std::is_same_v<M, std::string>) return kText;
                if constexpr (std::is_same_v<M, bool>) return kBoolean;
            },
            fields[i].member);
        out += fmt::format("{}\"{}\": {}", i ? ", " : "", fields[i].key, kind);
    }
    return out + "}";
}

// Missing keys and null values keep the member's default.
template <class T>
core::Result<T> readObject(const json& j, const std::vector<Field<T>>& fields) {
    if (!j.is_object()) return core::fail(expected(describeObject(fields), j));
    T out{};
    for (const auto& [key, value] : j.items()) {
        const Field<T>* field = nullptr;
        for (const auto& f : fields) {
            if (key == f.key) field = &f;
        }
        if (!field) return core::fail(fmt::format("obsahuje neznámou položku „{}\"; známé jsou: {}", key,
                                                  describeObject(fields)));
        if (value.is_null()) continue;
        auto filled = std::visit(
            [&](auto m) -> core::Result<void> {
                using M = std::remove_cvref_t<decltype(out.*m)>;
                core::Result<M> v;
                if constexpr (std::is_same_v<M, int64_t>) v = readInteger(value);
                if constexpr (std::is_same_v<M, std::string>) v = readText(value);
                if constexpr (std::is_same_v<M, bool>) v = readBoolean(value);
                if (!v) return core::fail(v.error());
                out.*m = std::move(*v);
                return {};
            },
            field->member);
        if (!filled) return core::fail(fmt::format("položka „{}\" {}", key, filled.error().text()));
    }
    return out;
}

const std::vector<Field<app::TunnelSettings>>& tunnelSettingsFields() {
    using S = app::TunnelSettings;
    static const std::vector<Field<S>> fields{{"tunnelId", &S::tunnelId},
                                              {"username", &S::username},
                                              {"pass", &S::pass},
                                              {"ico", &S::ico},
                                              {"mserverLocalPort", &S::mserverLocalPort}};
    return fields;
}

const std::vector<Field<app::ReconcileProposal>>& reconcileProposalFields() {
    using P = app::ReconcileProposal;
    static const std::vector<Field<P>> fields{
        {"companyId", &P::companyId},     {"companyName", &P::companyName},   {"tunnelId", &P::tunnelId},
        {"kind", &P::kind},               {"severity", &P::severity},         {"title", &P::title},
        {"detail", &P::detail},           {"fixable", &P::fixable},           {"mserverName", &P::mserverName},
        {"proposedPort", &P::proposedPort}, {"proposedIco", &P::proposedIco}, {"currentPort", &P::currentPort},
        {"currentIco", &P::currentIco}};
    return fields;
}

}  // namespace

core::Result<int64_t> Argument<int64_t>::read(const json& j) { return readInteger(j); }
std::string Argument<int64_t>::describe() { return kInteger; }

core::Result<bool> Argument<bool>::read(const json& j) { return readBoolean(j); }
std::string Argument<bool>::describe() { return kBoolean; }

core::Result<std::string> Argument<std::string>::read(const json& j) { return readText(j); }
std::string Argument<std::string>::describe() { return kText; }

core::Result<app::TunnelSettings> Argument<app::TunnelSettings>::read(const json& j) {
    return readObject(j, tunnelSettingsFields());
}
std::string Argument<app::TunnelSettings>::describe() { return describeObject(tunnelSettingsFields()); }

core::Result<app::ReconcileProposal> Argument<app::ReconcileProposal>::read(const json& j) {
    return readObject(j, reconcileProposalFields());
}
std::string Argument<app::ReconcileProposal>::describe() { return describeObject(reconcileProposalFields()); }

}  // namespace saldex::bridge
