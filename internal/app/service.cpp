#include "app/service.h"

#include <fmt/format.h>

#include "app/diagnostics.h"
#include "app/events.h"
#include "buildinfo/buildinfo.h"
#include "core/app_name.h"
#include "core/strings.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "secrets/memory_store.h"
#include "secrets/system_store.h"

namespace saldex::app {

namespace {
constexpr auto kRestoreTimeout = std::chrono::seconds(30);
// Calls from the user interface, the restore of tunnels and notifications share these;
// more waiting work queues up to the limit and is then refused.
constexpr size_t kWorkers = 8;
constexpr size_t kMaxQueued = 256;
}

std::filesystem::path defaultStatePath() {
    return platform::userConfigDirOrTemp() / core::kAppName / "state.json";
}

Service::Service(std::shared_ptr<const config::Config> cfg, Deps deps)
    : cfg_(std::move(cfg)), runtime_(std::make_unique<core::Runtime>(kWorkers, kMaxQueued)),
      updateCheckLimit_(deps.updateCheckLimit),
      // The sign-in's browser: a launcher that outlives its limit is reaped on the io thread.
      auth_(oauth::Authenticator::create(
          cfg_, {[&io = runtime_->io()](const std::string& url) { return platform::openUrl(io, url); }})),
      session_(auth_, std::move(deps.secrets), emitter()), state_(std::move(deps.statePath)),
      // The client lives no longer than this Service, so its token provider may hold `this`.
      api_(deps.api ? std::move(deps.api)
                    : std::shared_ptr<const api::Client>(api::Client::create(
                          config::apiBase(*cfg_), [this](const Context& ctx) { return session_.accessToken(ctx); }))),
      catalogue_(api_), reports_(emitter()),
      mservers_(runtime_->io(), emitter(), cfg_->pohodaExe, state_.load().pohodaExePath),
      diagnostics_(std::make_shared<Diagnostics>()) {
    // The log beside the state, in the agent's folder (tests give a folder of their own).
    log::openFile(state_.path().parent_path() / "logs");
    // The manager lives no longer than this Service, so its callbacks may hold `this`.
    deps.tunnels.onAttempt = [this](int64_t id, const frp::Attempt& a) { reports_.attempt(id, catalogue_.logName(id), a); };
    deps.tunnels.onRegistered = [this](int64_t id, bool all) { reports_.registered(id, catalogue_.logName(id), all); };
    tunnels_ = std::make_shared<tunnel::Manager>(
        *runtime_, [this](const tunnel::State& st) { onTunnelEvent(st); }, std::move(deps.tunnels));
}

Service::~Service() {
    // The runtime's threads call back into this Service and its manager: end them while
    // its members still live.
    lifetime_.cancel();
    runtime_->stop();
    tunnels_.reset();
    log::closeFile(state_.path().parent_path() / "logs");
}

Emit Service::emitter() {
    return [this](const std::string& name, const nlohmann::json& payload) { shell_->emit(name, payload); };
}

bool Service::post(std::function<void()> task, core::Runtime::Lane lane) {
    return runtime_->post(std::move(task), lane);
}

std::shared_ptr<Service> Service::create(std::shared_ptr<const config::Config> cfg) {
    return create(std::move(cfg), Deps{secrets::systemStore(), defaultStatePath()});
}

std::shared_ptr<Service> Service::create(std::shared_ptr<const config::Config> cfg, Deps deps) {
    if (!deps.secrets) deps.secrets = std::make_shared<secrets::MemoryStore>();
    if (deps.statePath.empty()) deps.statePath = defaultStatePath();
    return std::shared_ptr<Service>(new Service(std::move(cfg), std::move(deps)));
}

void Service::init() {
    log::info(fmt::format("Saldex Agent {} spuštěn ({})", buildinfo::version(), cfg_->saldexUrl));
    auto ctx = Context::withTimeout(lifetime_, kRestoreTimeout);
    const auto before = session_.mark();
    if (tryRestoreSession(ctx)) {
        log::info("Přihlášení obnoveno z úložiště hesel");
        shell_->emit(kEventAuthChanged, true);
        post([this] { reconnectTunnels(); });
        return;
    }
    // A sign-in made meanwhile has told the user interface already; "signed out" must not follow it.
    // Nor must it follow a refused session: that is kept until the user signs out, and the
    // refusal has been told (kEventAuthState).
    const auto after = session_.mark();
    if (after.generation == before.generation && !after.refused) shell_->emit(kEventAuthChanged, false);
}

void Service::shutdown() {
    log::info("Saldex Agent končí");
    lifetime_.cancel();
    tunnels_->stopAll();
    runtime_->stop();
}

}  // namespace saldex::app
