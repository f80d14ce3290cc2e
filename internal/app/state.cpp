#include <algorithm>

#include "app/service.h"
#include "platform/files.h"

namespace saldex::app {

persistedState Service::loadState() { return readStateFile(statePath_); }

void Service::saveState(const persistedState& st) {
    // Failures are not reported: the file only helps the next start.
    platform::writeFileOwnerOnly(statePath_, encodeState(st));
}

void Service::updateState(const std::function<bool(persistedState&)>& change) {
    std::lock_guard lk(stateMu_);
    auto st = loadState();
    if (change(st)) saveState(st);
}

void Service::resetState() {
    std::lock_guard lk(stateMu_);
    saveState(persistedState{});
}

void Service::addActiveTunnel(int64_t id) {
    updateState([id](persistedState& st) {
        auto& ids = st.ActiveTunnels.emplace(st.ActiveTunnels.value_or(std::vector<int64_t>{}));
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
        ids.push_back(id);
        return true;
    });
}

void Service::removeActiveTunnel(int64_t id) {
    updateState([id](persistedState& st) {
        if (st.ActiveTunnels) std::erase(*st.ActiveTunnels, id);
        return true;
    });
}

}  // namespace saldex::app
