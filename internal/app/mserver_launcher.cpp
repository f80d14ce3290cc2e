#include "app/mserver_launcher.h"

#include <fmt/format.h>

#include "app/pohoda_vm.h"
#include "log/log.h"
#include "mserver/mserver.h"

namespace saldex::app {

namespace {

// Where the just started mServer of inst answers now, if it does: on its unit's port, whatever
// port the caller asked about; where POHODA gives the unit none, on port or on the port that
// POHODA's listing names once the mServer runs.
std::optional<int64_t> answeringPort(const core::Context& ctx, const pohoda::Installation& pohoda,
                                     const pohoda::Instance& inst, int64_t port) {
    if (inst.port > 0) return mserver::portOpen(ctx, inst.port) ? std::optional(inst.port) : std::nullopt;
    if (port > 0 && mserver::portOpen(ctx, port)) return port;
    auto again = pohoda.list(ctx);
    if (!again) return std::nullopt;
    for (const auto& now : *again)
        if (now.name == inst.name && now.running && now.port > 0) return now.port;
    return std::nullopt;
}

}  // namespace

MserverLauncher::MserverLauncher(asio::io_context& io, Emit emit, std::string_view configuredExe,
                                 std::string_view savedExe)
    : io_(io), emit_(std::move(emit)), pohoda_(configuredExe, savedExe) {}

MserverLauncher::Waits MserverLauncher::waits() {
    std::lock_guard lk(mu_);
    return waits_;
}

void MserverLauncher::setWaits(Waits waits) {
    std::lock_guard lk(mu_);
    waits_ = waits;
}

std::optional<core::Signal> MserverLauncher::start(const std::string& name) {
    emit_(kEventNotice, NoticeEvent{"info", fmt::format("Spouštím mServer „{}\"…", name)});
    auto sig = pohoda_.startBackground(io_, name);
    if (!sig) {
        log::error(fmt::format("mServer „{}\" se nepodařilo spustit: {}", name, sig.error().text()));
        emit_(kEventNotice, NoticeEvent{"error", "mServer se nepodařilo spustit: " + sig.error().text()});
        return std::nullopt;
    }
    log::info(fmt::format("Spouštím mServer „{}\" pro tunel", name));
    return *sig;
}

std::optional<int64_t> MserverLauncher::awaitStarted(const core::Context& ctx, const pohoda::Instance& inst,
                                                     int64_t port, const core::Signal& exited) {
    const Waits limits = waits();
    auto wait = core::Context::withTimeout(ctx, limits.startLimit);
    std::optional<int64_t> answers;
    for (;;) {
        answers = answeringPort(wait, pohoda_, inst, port);
        if (answers || wait.done() || exited.wait(core::Context::withTimeout(wait, limits.probeInterval))) break;
    }
    // A caller that gave up (or the agent's end) leaves nothing certain to tell.
    if (!answers && ctx.done()) return answers;
    MserverStartedEvent told{inst.name, answers.has_value(), ""};
    if (!answers) {
        told.message = exited.fired() ? fmt::format("mServer „{}\" skončil dřív, než začal odpovídat.", inst.name)
                                      : fmt::format("mServer „{}\" po spuštění neodpovídá.", inst.name);
        log::warning(told.message);
    }
    emit_(kEventMserverStarted, told);
    return answers;
}

MserverLauncher::Found MserverLauncher::ensureRunning(const core::Context& ctx, const std::string& ico, int64_t port) {
    if (port > 0 && mserver::portOpen(ctx, port)) return {port, std::nullopt};
    if (!pohoda_.locate()) return {0, std::nullopt};
    auto list = pohoda_.list(ctx);
    if (!list) return {0, std::nullopt};
    auto inst = findByIco(*list, ico);
    if (!inst) return {0, std::nullopt};
    // A running mServer listens where POHODA set it; starting it again moves no port, and
    // waiting for another port would only run out: the caller's port is simply closed.
    if (inst->running) return {inst->port, std::nullopt};
    auto sig = start(inst->name);
    if (!sig) return {0, std::nullopt};
    auto answers = awaitStarted(ctx, *inst, port, *sig);
    return {answers.value_or(inst->port > 0 ? inst->port : port), sig};
}

MserverLauncher::Found MserverLauncher::discover(const core::Context& ctx, const std::string& ico, int64_t port) {
    if (port > 0 && mserver::portOpen(ctx, port)) return {port, std::nullopt};
    if (!pohoda_.locate()) return {port, std::nullopt};
    auto list = pohoda_.list(ctx);
    if (!list) return {port, std::nullopt};
    auto inst = findByIco(*list, ico);
    if (!inst) return {port, std::nullopt};
    if (inst->running && inst->port > 0) return {inst->port, std::nullopt};
    auto sig = start(inst->name);
    if (!sig) return {port, std::nullopt};
    return {awaitStarted(ctx, *inst, port, *sig).value_or(port), sig};
}

}  // namespace saldex::app
