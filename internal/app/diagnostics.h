#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <future>
#include <mutex>
#include <optional>

#include "diag/diag.h"

namespace saldex::app {

class Service;

// What the self-check keeps between calls: the last report (for the support report) and
// the run under way, which a second caller shares instead of starting another.
class Diagnostics {
public:
    using Emit = std::function<void(const std::string& name, const nlohmann::json& payload)>;
    // Runs the checks of the Service's current state, or waits for the run under way; emit
    // tells the page of the plan and of each step as it ends.
    diag::Report run(Service& s, const Emit& emit);
    std::optional<diag::Report> last();

private:
    std::mutex mu_;
    std::optional<std::shared_future<diag::Report>> inFlight_;
    std::optional<diag::Report> last_;
    int64_t nextRunId_ = 1;
};

}  // namespace saldex::app
