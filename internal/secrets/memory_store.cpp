#include "secrets/memory_store.h"

namespace saldex::secrets {

core::Result<void> MemoryStore::Delete(const std::string& key) {
    std::lock_guard lk(mu_);
    values_.erase(key);
    return {};
}

std::pair<std::string, bool> MemoryStore::Get(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return {"", false};
    return {it->second, true};
}

core::Result<void> MemoryStore::Set(const std::string& key, const std::string& value) {
    std::lock_guard lk(mu_);
    values_[key] = value;
    return {};
}

}  // namespace saldex::secrets
