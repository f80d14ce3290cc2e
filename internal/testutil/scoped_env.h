#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace saldex::testutil {

// Sets process environment variables for a test and restores them afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) platform::setEnv(name, value);
    }

    // nullopt removes the variable.
    void set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.contains(name)) saved_[name] = platform::getEnv(name);
        platform::setEnv(name, value);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace saldex::testutil
