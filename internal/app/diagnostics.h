#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <future>
#include <mutex>
#include <optional>

#include "api/client.h"
#include "app/events.h"
#include "app/session_keeper.h"
#include "app/tunnel_catalogue.h"
#include "app/tunnel_reports.h"
#include "config/config.h"
#include "core/context.h"
#include "diag/diag.h"
#include "pohoda/pohoda.h"
#include "tunnel/manager.h"

namespace saldex::app {

// What the self-check keeps between calls: the last report (for the support report) and
// the run under way, which a second caller shares instead of starting another.
class Diagnostics {
public:
    // The parts of the agent whose state the checks read; they outlive the run.
    struct Sources {
        const config::Config& cfg;
        // Every check ends with it.
        const core::Context& lifetime;
        SessionKeeper& session;
        const api::Client& api;
        TunnelCatalogue& catalogue;
        tunnel::Manager& tunnels;
        TunnelReports& reports;
        const pohoda::Installation& pohoda;
    };
    // Runs the checks of the agent's current state, or waits for the run under way; emit
    // tells the page of the plan and of each step as it ends.
    diag::Report run(const Sources& s, const Emit& emit);
    std::optional<diag::Report> last();

private:
    std::mutex mu_;
    std::optional<std::shared_future<diag::Report>> inFlight_;
    std::optional<diag::Report> last_;
    int64_t nextRunId_ = 1;
};

}  // namespace saldex::app
