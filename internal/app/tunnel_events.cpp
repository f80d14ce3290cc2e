#include "app/events.h"
#include "app/service.h"

namespace saldex::app {

std::string Service::tunnelLabel(int64_t tunnelId) {
    std::lock_guard lk(labelsMu_);
    auto it = tunnelLabels_.find(tunnelId);
    return it == tunnelLabels_.end() ? "" : it->second;
}

void Service::notifyLater(std::string title, std::string body) {
    runtime_->post([shell = shell_, title = std::move(title), body = std::move(body)] { shell->notify(title, body); },
                   core::Runtime::Lane::local, core::Runtime::Admission::always);
}

void Service::onTunnelEvent(const tunnel::State& state) {
    shell_->emit(kEventTunnelState, state);
    if (state.status == tunnel::Status::Error) {
        std::string label = tunnelLabel(state.tunnelId);
        std::string title = label.empty() ? "Připojení přerušeno" : label + " — připojení přerušeno";
        std::string body = state.message.empty() ? "Připojení k Saldexu bylo přerušeno." : state.message;
        notifyLater(std::move(title), std::move(body));
    }
    // The list is what the user wants running: a stop because the agent itself ends
    // (quit, log-off) keeps the tunnel for the next start; a failure or a stop the user
    // asked for drops it.
    if ((state.status == tunnel::Status::Error || state.status == tunnel::Status::Stopped) && !lifetime_.done()) {
        removeActiveTunnel(state.tunnelId);
    }
}

}  // namespace saldex::app
