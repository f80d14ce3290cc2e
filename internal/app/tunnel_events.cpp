// What the tunnel manager reports: the tunnels' states, attempts and registrations.
#include <fmt/format.h>

#include "app/events.h"
#include "app/service.h"
#include "log/log.h"

namespace saldex::app {

void Service::notifyLater(std::string title, std::string body) {
    runtime_->post([shell = shell_, title = std::move(title), body = std::move(body)] { shell->notify(title, body); },
                   core::Runtime::Lane::local, core::Runtime::Admission::always);
}

namespace {

// The state as the log says it: the log goes to support and to the user, in Czech.
std::string_view stateText(tunnel::Status s) {
    switch (s) {
        case tunnel::Status::Stopped: return "zastaven";
        case tunnel::Status::Starting: return "spouští se";
        case tunnel::Status::Running: return "běží";
        case tunnel::Status::Error: return "chyba";
    }
    return "chyba";
}

}  // namespace

void Service::onTunnelEvent(const tunnel::State& state) {
    reports_.stateChanged(state);
    shell_->emit(kEventTunnelState, state);
    std::string line = fmt::format("{}: {}", catalogue_.logName(state.tunnelId), stateText(state.status));
    if (!state.message.empty()) line += " — " + state.message;
    // A stop while the agent ends keeps the tunnel for the next start.
    if (state.status == tunnel::Status::Stopped && lifetime_.done()) line += " (agent končí)";
    if (state.status == tunnel::Status::Error)
        log::error(line);
    else
        log::info(line);
    if (state.status == tunnel::Status::Error) {
        std::string label = catalogue_.label(state.tunnelId);
        std::string title = label.empty() ? "Připojení přerušeno" : label + " — připojení přerušeno";
        std::string body = state.message.empty() ? "Připojení k Saldexu bylo přerušeno." : state.message;
        notifyLater(std::move(title), std::move(body));
    }
    // The list is what the user wants running: a stop because the agent itself ends
    // (quit, log-off) keeps the tunnel for the next start; a failure or a stop the user
    // asked for drops it.
    if ((state.status == tunnel::Status::Error || state.status == tunnel::Status::Stopped) && !lifetime_.done()) {
        state_.removeActiveTunnel(state.tunnelId);
    }
}

}  // namespace saldex::app
