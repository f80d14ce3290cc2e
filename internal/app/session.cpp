// Signing in and out.
#include "app/auth_window.h"
#include "app/events.h"
#include "app/service.h"
#include "core/strings.h"
#include "log/log.h"

namespace saldex::app {

namespace {
constexpr auto kPasswordLoginTimeout = std::chrono::seconds(30);
constexpr auto kBrowserLoginTimeout = std::chrono::seconds(360);
}  // namespace

bool Service::isAuthenticated() { return session_.isAuthenticated(); }

AuthStateVM Service::authState() { return session_.state(); }

bool Service::tryRestoreSession(const Context& ctx) {
    // The same path as every REST call, so a call made meanwhile shares this refresh
    // instead of spending the same refresh token a second time.
    return session_.accessToken(ctx).has_value();
}

Result<void> Service::loginWithPassword(const std::string& username, const std::string& password) {
    auto ctx = Context::withTimeout(lifetime_, kPasswordLoginTimeout);
    std::string user(core::trimSpace(username));
    auto t = auth_->passwordLogin(ctx, user, password);
    if (!t) {
        log::warning("Přihlášení heslem (uživatel " + user + ") selhalo: " + t.error().text());
        return core::fail(t.error());
    }
    log::info("Přihlášení heslem (uživatel " + user + ")");
    session_.adopt(std::make_shared<const oauth::Tokens>(std::move(*t)));
    shell_->emit(kEventAuthChanged, true);
    return {};
}

Result<void> Service::login() {
    auto ctx = Context::withTimeout(lifetime_, kBrowserLoginTimeout);
    AuthWindowPresenter window(shell_, auth_->options().openBrowser);
    auto t = auth_->login(ctx, &window);
    if (!t) {
        log::warning("Přihlášení v prohlížeči selhalo: " + t.error().text());
        return core::fail(t.error());
    }
    log::info("Přihlášení v prohlížeči");
    session_.adopt(std::make_shared<const oauth::Tokens>(std::move(*t)));
    shell_->emit(kEventAuthChanged, true);
    return {};
}

Result<void> Service::logout() {
    log::info("Odhlášení");
    intents_.withdrawAll();
    tunnels_->stopAll();
    state_.reset();
    // Signed out here all the same; the user must know that the next start may sign in again.
    if (auto gone = session_.signOut(); !gone) {
        shell_->emit(kEventNotice,
                     NoticeEvent{"error", "Přihlášení se nepodařilo odstranit z úložiště hesel systému (" +
                                              gone.error().text() + "). Při příštím spuštění může být aplikace "
                                              "opět přihlášená."});
    }
    shell_->emit(kEventAuthChanged, false);
    return {};
}

}  // namespace saldex::app
