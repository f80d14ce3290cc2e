// Pohoda.exe detection, and starting and finding the mServer of an accounting unit.
#include <fmt/format.h>

#include <algorithm>

#include "app/events.h"
#include "app/service.h"
#include "core/strings.h"
#include "log/log.h"
#include "mserver/mserver.h"

namespace saldex::app {

namespace {
constexpr auto kDetectTimeout = std::chrono::seconds(90);

void notice(Shell& shell, const char* kind, const std::string& message) {
    shell.emit(kEventNotice, nlohmann::json(NoticeEvent{kind, message}));
}
}  // namespace

std::optional<pohoda::Instance> findByIco(const std::vector<pohoda::Instance>& instances, std::string_view ico) {
    auto want = core::trimSpace(ico);
    if (want.empty()) return std::nullopt;
    for (const auto& in : instances) {
        if (core::trimSpace(in.ico) == want) return in;
    }
    return std::nullopt;
}

PohodaDetectVM Service::detectPohoda() {
    auto ctx = Context::withTimeout(lifetime_, kDetectTimeout);
    PohodaDetectVM vm;
    auto exe = pohoda::locate();
    if (!exe) {
        vm.error = exe.error().text();
        return vm;
    }
    vm.found = true;
    vm.exePath = *exe;
    auto list = pohoda::list(ctx);
    if (!list) {
        vm.error = list.error().text();
        return vm;
    }
    vm.instances = std::move(*list);
    return vm;
}

PohodaDetectVM Service::pickPohodaExe() {
    auto picked = shell_->pickFile("Vyberte soubor Pohoda.exe");
    if (!picked && picked.error().is(core::ErrorKind::Unimplemented)) {
        return PohodaDetectVM{false, "", {}, "Ruční výběr souboru není v tomto prostředí dostupný."};
    }
    if (!picked) return PohodaDetectVM{false, "", {}, "Dialog výběru souboru selhal: " + picked.error().text()};
    if (!core::trimSpace(*picked).empty()) return setPohodaExePath(*picked);
    return detectPohoda();
}

PohodaDetectVM Service::setPohodaExePath(std::string path) {
    if (auto ok = pohoda::validateExe(path); !ok) return PohodaDetectVM{false, "", {}, ok.error().text()};
    std::string trimmed(core::trimSpace(path));
    pohoda::setSavedExePath(trimmed);
    updateState([&](PersistedState& st) {
        st.pohodaExePath = trimmed;
        return true;
    });
    return detectPohoda();
}

Result<void> Service::startMserver(std::string name) {
    // Pohoda.exe reports an unknown instance nowhere we can see, and the notice would claim
    // a start that never happens: only listed instances are started.
    auto list = pohoda::list(Context::withTimeout(lifetime_, kDetectTimeout));
    if (!list) return core::fail(list.error());
    auto inst = std::find_if(list->begin(), list->end(), [&](const pohoda::Instance& in) { return in.name == name; });
    if (inst == list->end()) return core::fail(fmt::format("mServer „{}\" POHODA mezi svými instancemi nevede.", name));
    auto sig = pohoda::startBackground(runtime().io(), name);
    if (!sig) {
        log::error(fmt::format("mServer „{}\" se nepodařilo spustit: {}", name, sig.error().text()));
        return core::fail(sig.error());
    }
    log::info(fmt::format("Spouštím mServer „{}\" (na žádost uživatele)", name));
    notice(*shell_, "success", fmt::format("mServer „{}\" se spouští…", name));
    // The call answers now; the page hears from the wait whether the mServer came up. One wait
    // per start asked for, admitted as that call was.
    runtime_->post([this, inst = *inst, exited = *sig] { awaitStartedMserver(lifetime_, inst, 0, exited); },
                   core::Runtime::Lane::network, core::Runtime::Admission::always);
    return {};
}

// The start of an instance for the two operations below; none when it failed (and was told).
static std::optional<core::Signal> startInstance(Shell& shell, asio::io_context& io, const std::string& name) {
    notice(shell, "info", fmt::format("Spouštím mServer „{}\"…", name));
    auto sig = pohoda::startBackground(io, name);
    if (!sig) {
        log::error(fmt::format("mServer „{}\" se nepodařilo spustit: {}", name, sig.error().text()));
        notice(shell, "error", "mServer se nepodařilo spustit: " + sig.error().text());
        return std::nullopt;
    }
    log::info(fmt::format("Spouštím mServer „{}\" pro tunel", name));
    return *sig;
}

// Where the just started mServer of inst answers now, if it does: on its unit's port, whatever
// port the caller asked about; where POHODA gives the unit none, on port or on the port that
// POHODA's listing names once the mServer runs.
static std::optional<int64_t> answeringPort(const Context& ctx, const pohoda::Instance& inst, int64_t port) {
    if (inst.port > 0) return mserver::portOpen(ctx, inst.port) ? std::optional(inst.port) : std::nullopt;
    if (port > 0 && mserver::portOpen(ctx, port)) return port;
    auto again = pohoda::list(ctx);
    if (!again) return std::nullopt;
    for (const auto& now : *again)
        if (now.name == inst.name && now.running && now.port > 0) return now.port;
    return std::nullopt;
}

std::optional<int64_t> Service::awaitStartedMserver(const Context& ctx, const pohoda::Instance& inst, int64_t port,
                                                    const core::Signal& exited) {
    auto wait = Context::withTimeout(ctx, mserverWaits.startLimit);
    std::optional<int64_t> answers;
    for (;;) {
        answers = answeringPort(wait, inst, port);
        if (answers || wait.done() || exited.wait(Context::withTimeout(wait, mserverWaits.probeInterval))) break;
    }
    // A caller that gave up (or the agent's end) leaves nothing certain to tell.
    if (!answers && ctx.done()) return answers;
    MserverStartedEvent told{inst.name, answers.has_value(), ""};
    if (!answers) {
        told.message = exited.fired() ? fmt::format("mServer „{}\" skončil dřív, než začal odpovídat.", inst.name)
                                      : fmt::format("mServer „{}\" po spuštění neodpovídá.", inst.name);
        log::warning(told.message);
    }
    shell_->emit(kEventMserverStarted, nlohmann::json(told));
    return answers;
}

std::pair<int64_t, std::optional<core::Signal>> Service::ensureMserverRunning(const Context& ctx,
                                                                              const std::string& ico, int64_t port) {
    if (port > 0 && mserver::portOpen(ctx, port)) return {port, std::nullopt};
    if (!pohoda::locate()) return {0, std::nullopt};
    auto list = pohoda::list(ctx);
    if (!list) return {0, std::nullopt};
    auto inst = findByIco(*list, ico);
    if (!inst) return {0, std::nullopt};
    // A running mServer listens where POHODA set it; starting it again moves no port, and
    // waiting for another port would only run out: the caller's port is simply closed.
    if (inst->running) return {inst->port, std::nullopt};
    auto sig = startInstance(*shell_, runtime().io(), inst->name);
    if (!sig) return {0, std::nullopt};
    auto answers = awaitStartedMserver(ctx, *inst, port, *sig);
    return {answers.value_or(inst->port > 0 ? inst->port : port), sig};
}

std::pair<int64_t, std::optional<core::Signal>> Service::discoverMserver(const Context& ctx, const std::string& ico,
                                                                          int64_t port) {
    if (port > 0 && mserver::portOpen(ctx, port)) return {port, std::nullopt};
    if (!pohoda::locate()) return {port, std::nullopt};
    auto list = pohoda::list(ctx);
    if (!list) return {port, std::nullopt};
    auto inst = findByIco(*list, ico);
    if (!inst) return {port, std::nullopt};
    if (inst->running && inst->port > 0) return {inst->port, std::nullopt};
    auto sig = startInstance(*shell_, runtime().io(), inst->name);
    if (!sig) return {port, std::nullopt};
    return {awaitStartedMserver(ctx, *inst, port, *sig).value_or(port), sig};
}

}  // namespace saldex::app
