#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/events.h"
#include "core/context.h"
#include "core/signal.h"
#include "pohoda/pohoda.h"

namespace saldex::app {

// The POHODA installation, and the mServer of an accounting unit: found, and started through
// POHODA when it is stopped, then waited for until it answers. Thread-safe.
class MserverLauncher {
public:
    // How long the agent waits for an mServer it started; tests shorten them.
    struct Waits {
        core::Clock::duration startLimit = std::chrono::seconds(30);
        // The agent's one deliberate poll: the mServer is another program, which tells nobody
        // when it is up; only a probe of its port shows it.
        core::Clock::duration probeInterval = std::chrono::seconds(1);
    };

    // io watches the exit of the mServers started; emit tells the page of starts and their
    // outcome; the paths are Pohoda.exe's as configured and as the user last picked it.
    MserverLauncher(asio::io_context& io, Emit emit, std::string_view configuredExe, std::string_view savedExe);

    pohoda::Installation& pohoda() { return pohoda_; }

    Waits waits();
    // Applies to waits that begin after it.
    void setWaits(Waits waits);

    // Where the port is and the exit signal when an mServer was started for it.
    using Found = std::pair<int64_t, std::optional<core::Signal>>;
    // Starts the unit's mServer when it is stopped and the given port does not answer. Returns
    // where the unit's mServer listens (the given port when it answers, else POHODA's; 0 when
    // unknown) and the exit signal when it started one.
    Found ensureRunning(const core::Context& ctx, const std::string& ico, int64_t port);
    // The port to use (the given one, or the running instance's) and the exit signal when it started one.
    Found discover(const core::Context& ctx, const std::string& ico, int64_t port);
    // Waits until the mServer of inst, just started, answers on its port (port when POHODA
    // gives the unit none) and returns that port; nothing when its process ended, ctx ended or
    // the start limit passed first. Unless ctx ended, the page hears "mserver:started".
    std::optional<int64_t> awaitStarted(const core::Context& ctx, const pohoda::Instance& inst, int64_t port,
                                        const core::Signal& exited);

private:
    // The start of an instance for a tunnel; none when it failed (and was told).
    std::optional<core::Signal> start(const std::string& name);

    asio::io_context& io_;
    const Emit emit_;
    pohoda::Installation pohoda_;
    std::mutex mu_;  // guards waits_
    Waits waits_;
};

}  // namespace saldex::app
