#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/error.h"

namespace saldex::secrets {

// Small secrets of the signed-in user, kept between runs.
class Store {
public:
    virtual ~Store() = default;
    // A missing entry counts as success.
    virtual core::Result<void> Delete(const std::string& key) = 0;
    // {value, true} when the entry exists (also when empty); {"", false} otherwise.
    virtual std::pair<std::string, bool> Get(const std::string& key) = 0;
    virtual core::Result<void> Set(const std::string& key, const std::string& value) = 0;
};

}  // namespace saldex::secrets
