#pragma once

#include <map>
#include <mutex>

#include "secrets/store.h"

namespace saldex::secrets {

// Keeps secrets for the life of the process only.
class MemoryStore : public Store {
public:
    core::Result<void> remove(const std::string& key) override;
    std::optional<std::string> get(const std::string& key) override;
    core::Result<void> set(const std::string& key, const std::string& value) override;

private:
    std::mutex mu_;
    std::map<std::string, std::string> values_;
};

}  // namespace saldex::secrets
