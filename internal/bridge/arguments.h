#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "app/companies.h"
#include "app/pohoda_vm.h"
#include "core/error.h"

namespace saldex::bridge {

using nlohmann::json;

// Reads one argument of an operation from the UI's JSON, refusing anything of another
// shape with a Czech text that says what was expected, and describes the shape for people.
// Object arguments take only their own keys: a misspelt key would otherwise be silently
// dropped and the call would answer as if the value had not been given.
template <class T>
struct Argument;

template <>
struct Argument<int64_t> {
    static core::Result<int64_t> read(const json& j);
    static std::string describe();
};

template <>
struct Argument<bool> {
    static core::Result<bool> read(const json& j);
    static std::string describe();
};

template <>
struct Argument<std::string> {
    static core::Result<std::string> read(const json& j);
    static std::string describe();
};

template <>
struct Argument<app::TunnelSettings> {
    static core::Result<app::TunnelSettings> read(const json& j);
    static std::string describe();
};

template <>
struct Argument<app::ReconcileProposal> {
    static core::Result<app::ReconcileProposal> read(const json& j);
    static std::string describe();
};

}  // namespace saldex::bridge
