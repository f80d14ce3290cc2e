#pragma once

#include <map>
#include <mutex>

#include "secrets/store.h"

namespace saldex::secrets {

// Keeps secrets for the life of the process only.
class MemoryStore : public Store {
public:
    core::Result<void> Delete(const std::string& key) override;
    std::pair<std::string, bool> Get(const std::string& key) override;
    core::Result<void> Set(const std::string& key, const std::string& value) override;

private:
    std::mutex mu_;
    std::map<std::string, std::string> values_;
};

}  // namespace saldex::secrets
