/*
 * Reads the state from one file and writes it back whole. Both tunnel methods go through update,
 * which holds mu_ from the read to the write, while reset takes the same lock but skips the read.
 */
#include "app/state_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace saldex::app {

StateStore::StateStore(std::filesystem::path file) : file_(std::move(file)) {
    platform::removeWriteLeftovers(file_);
}

PersistedState StateStore::load() const { return readStateFile(file_); }

void StateStore::save(const PersistedState& st) {
    // The file only helps the next start: a failure goes to the log, the call goes on.
    if (auto saved = platform::writeFileOwnerOnly(file_, encodeState(st)); !saved)
        log::warning(fmt::format("Stav agenta nelze uložit do {}: {}", platform::pathToUtf8(file_),
                                 saved.error().text()));
}

// change runs with mu_ held, so it must not call update or reset on this store: the mutex is not
// recursive.
void StateStore::update(const std::function<bool(PersistedState&)>& change) {
    std::lock_guard lk(mu_);
    auto st = load();
    if (change(st)) save(st);
}

void StateStore::reset() {
    // Waits for an update under way, which could otherwise write the old state back over the empty
    // one.
    std::lock_guard lk(mu_);
    save(PersistedState{});
}

void StateStore::addActiveTunnel(int64_t id) {
    update([id](PersistedState& st) {
        auto& ids = st.activeTunnels.emplace(st.activeTunnels.value_or(std::vector<int64_t>{}));
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
        ids.push_back(id);
        return true;
    });
}

void StateStore::removeActiveTunnel(int64_t id) {
    update([id](PersistedState& st) {
        // An absent list stays absent, yet the file is written either way.
        if (st.activeTunnels) std::erase(*st.activeTunnels, id);
        return true;
    });
}

}  // namespace saldex::app
