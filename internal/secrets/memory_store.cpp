/*
 * Backs the store interface with an in-memory map; each of the three operations holds the same
 * mutex for its whole body, so concurrent calls see complete values.
 */
#include "secrets/memory_store.h"

namespace saldex::secrets {

core::Result<void> MemoryStore::remove(const std::string& key) {
    std::lock_guard lk(mu_);
    values_.erase(key);
    return {};
}

std::optional<std::string> MemoryStore::get(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

core::Result<void> MemoryStore::set(const std::string& key, const std::string& value) {
    std::lock_guard lk(mu_);
    values_[key] = value;
    return {};
}

}  // namespace saldex::secrets
