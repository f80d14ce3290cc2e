#include "app/service.h"

#include <fmt/format.h>

#include <thread>

#include "app/events.h"
#include "core/strings.h"
#include "platform/paths.h"
#include "secrets/memory_store.h"

namespace saldex::app {

namespace {
constexpr auto kRestoreTimeout = std::chrono::seconds(30);
}

std::filesystem::path defaultStatePath() {
    return platform::userConfigDirOrTemp() / "SaldexAgent" / "state.json";
}

core::Error notAvailableYet(const std::string& what) {
    return core::Error(fmt::format("{} zatím není v této verzi agenta k dispozici.", what));
}

Service::Service(std::shared_ptr<const config::Config> cfg, Deps deps)
    : cfg_(std::move(cfg)), secrets_(std::move(deps.secrets)), statePath_(std::move(deps.statePath)) {
    Emit = [](const std::string&, const nlohmann::json&) {};
}

std::shared_ptr<Service> Service::New(std::shared_ptr<const config::Config> cfg) {
    // Until the system secret store is wired in, a sign-in lasts for the process only.
    return New(std::move(cfg), Deps{std::make_shared<secrets::MemoryStore>(), defaultStatePath()});
}

std::shared_ptr<Service> Service::New(std::shared_ptr<const config::Config> cfg, Deps deps) {
    if (!deps.secrets) deps.secrets = std::make_shared<secrets::MemoryStore>();
    if (deps.statePath.empty()) deps.statePath = defaultStatePath();
    return std::shared_ptr<Service>(new Service(std::move(cfg), std::move(deps)));
}

void Service::Init() {
    auto ctx = Context::withTimeout(Context::background(), kRestoreTimeout);
    if (tryRestoreSession(ctx)) {
        Emit(kEventAuthChanged, true);
        std::thread([self = shared_from_this()] { self->reconnectTunnels(); }).detach();
        return;
    }
    Emit(kEventAuthChanged, false);
}

void Service::Shutdown() {
    // No tunnel client runs in this build, so there is nothing to stop.
}

bool Service::IsAuthenticated() {
    std::lock_guard lk(mu_);
    return secrets_->Get("refresh_token").second;
}

bool Service::tryRestoreSession(const Context&) {
    // Turning a stored refresh token into tokens needs the token endpoint
    // client, which this build does not have; so no session is restored.
    return false;
}

Result<std::string> Service::accessToken(const Context&) {
    // Without the token endpoint client nobody can be signed in.
    return core::fail("uživatel není přihlášen");
}

Result<nlohmann::json> Service::ActivateTunnel(int64_t) {
    return std::unexpected(notAvailableYet("Aktivace tunelu"));
}

void Service::reconnectTunnels() {
    auto st = loadState();
    if (!st.ActiveTunnels) return;
    for (int64_t id : *st.ActiveTunnels) (void)ActivateTunnel(id);
}

}  // namespace saldex::app
