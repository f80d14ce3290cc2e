#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace saldex::secrets {

// Small secrets of the signed-in user, kept between runs.
class Store {
public:
    virtual ~Store() = default;
    // A missing entry counts as success.
    virtual core::Result<void> remove(const std::string& key) = 0;
    // The value when the entry exists (also when empty). A store that cannot be read has no
    // value to give either: the caller asks for a sign-in, and a failed set reports the store.
    virtual std::optional<std::string> get(const std::string& key) = 0;
    virtual core::Result<void> set(const std::string& key, const std::string& value) = 0;
};

}  // namespace saldex::secrets
