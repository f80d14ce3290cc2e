#include <algorithm>

#include <fmt/format.h>

#include "app/service.h"
#include "log/log.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace saldex::app {

PersistedState Service::loadState() { return readStateFile(statePath_); }

void Service::saveState(const PersistedState& st) {
    // The file only helps the next start: a failure goes to the log, the call goes on.
    if (auto saved = platform::writeFileOwnerOnly(statePath_, encodeState(st)); !saved)
        log::warning(fmt::format("Stav agenta nelze uložit do {}: {}", platform::pathToUtf8(statePath_),
                                 saved.error().text()));
}

void Service::updateState(const std::function<bool(PersistedState&)>& change) {
    std::lock_guard lk(stateMu_);
    auto st = loadState();
    if (change(st)) saveState(st);
}

void Service::resetState() {
    std::lock_guard lk(stateMu_);
    saveState(PersistedState{});
}

void Service::addActiveTunnel(int64_t id) {
    updateState([id](PersistedState& st) {
        auto& ids = st.activeTunnels.emplace(st.activeTunnels.value_or(std::vector<int64_t>{}));
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
        ids.push_back(id);
        return true;
    });
}

void Service::removeActiveTunnel(int64_t id) {
    updateState([id](PersistedState& st) {
        if (st.activeTunnels) std::erase(*st.activeTunnels, id);
        return true;
    });
}

}  // namespace saldex::app
