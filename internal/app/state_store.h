#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include "app/state_file.h"

namespace saldex::app {

// The agent's state file. Every change is a read-modify-write under this store's lock, so
// concurrent writers lose nothing; a failed write goes to the log and the caller goes on.
class StateStore {
public:
    // Removes what a write cut short left beside the file (none is under way yet).
    explicit StateStore(std::filesystem::path file);

    const std::filesystem::path& path() const { return file_; }
    PersistedState load() const;
    // Reads, lets change edit, writes; change returns false to leave the file as it is.
    void update(const std::function<bool(PersistedState&)>& change);
    // Writes the empty state without reading (sign-out).
    void reset();
    void addActiveTunnel(int64_t id);
    void removeActiveTunnel(int64_t id);

private:
    void save(const PersistedState& st);

    const std::filesystem::path file_;
    std::mutex mu_;  // one read-modify-write at a time
};

}  // namespace saldex::app
