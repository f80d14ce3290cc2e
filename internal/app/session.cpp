// The sign-in state: tokens in memory, the refresh token in the secret store.
#include <optional>

#include "app/auth_window.h"
#include "app/events.h"
#include "app/service.h"
#include "core/strings.h"
#include "log/log.h"

namespace saldex::app {

namespace {
constexpr const char* kRefreshTokenKey = "refresh_token";
constexpr auto kPasswordLoginTimeout = std::chrono::seconds(30);
constexpr auto kBrowserLoginTimeout = std::chrono::seconds(360);
}  // namespace

bool Service::storeRefreshTokenLocked(const std::string& token) {
    // A failed write only means that the next start asks for a sign-in again; the user hears of it once.
    if (secrets_->set(kRefreshTokenKey, token)) return false;
    return !storeWarned_.exchange(true);
}

void Service::warnNotRemembered() {
    shell_->emit(kEventNotice, NoticeEvent{"info",
                                   "Úložiště hesel systému není dostupné, přihlášení proto platí jen do ukončení "
                                   "aplikace. Při příštím spuštění se bude nutné přihlásit znovu."});
}

void to_json(nlohmann::json& j, const AuthStateVM& a) {
    j = nlohmann::ordered_json{{"authenticated", a.authenticated}, {"refused", a.refused}};
}

AuthStateVM Service::authState() {
    AuthStateVM a;
    {
        std::lock_guard lk(mu_);
        a.refused = sessionRefused_;
    }
    a.authenticated = isAuthenticated();
    // A refusal is of a kept session; none is kept after a sign-out.
    a.refused = a.refused && a.authenticated;
    return a;
}

void Service::markRefused(bool refused, uint64_t generation) {
    {
        std::lock_guard lk(mu_);
        if (sessionGeneration_ != generation || sessionRefused_ == refused) return;
        sessionRefused_ = refused;
    }
    shell_->emit(kEventAuthState, AuthStateVM{true, refused});
}

bool Service::isAuthenticated() {
    {
        std::lock_guard lk(mu_);
        if (tokens_ && !tokens_->refreshToken.empty()) return true;
    }
    return secrets_->get(kRefreshTokenKey).has_value();
}

void Service::setTokens(std::shared_ptr<const oauth::Tokens> t) {
    bool warn = false;
    {
        std::lock_guard lk(mu_);
        tokens_ = t;
        ++sessionGeneration_;
        sessionRefused_ = false;
        if (t && !t->refreshToken.empty()) warn = storeRefreshTokenLocked(t->refreshToken);
    }
    // Hooks run outside the lock.
    if (warn) warnNotRemembered();
}

Result<std::string> Service::accessToken(const Context& ctx) {
    {
        std::lock_guard lk(mu_);
        if (oauth::valid(tokens_)) return tokens_->accessToken;
    }
    // One refresh at a time: the service may rotate refresh tokens, so each may be spent
    // only once, and whoever waited here uses what the refresh before brought.
    std::lock_guard refreshing(refreshMu_);
    std::string refresh;
    uint64_t generation = 0;
    {
        std::lock_guard lk(mu_);
        if (oauth::valid(tokens_)) return tokens_->accessToken;
        generation = sessionGeneration_;
        if (tokens_ && !tokens_->refreshToken.empty()) refresh = tokens_->refreshToken;
    }
    if (refresh.empty()) {
        if (auto stored = secrets_->get(kRefreshTokenKey)) refresh = std::move(*stored);
    }
    if (refresh.empty()) return core::fail("uživatel není přihlášen");
    auto t = auth_->refresh(ctx, refresh);
    if (!t) {
        // The service refused the session itself (revoked, expired, password changed): the token
        // stays, every call fails with this error until the user signs out, and the page says so.
        if (t.error().is(core::ErrorKind::Unauthenticated)) markRefused(true, generation);
        return core::fail(t.error());
    }
    auto fresh = std::make_shared<const oauth::Tokens>(std::move(*t));
    bool warn = false;
    {
        std::lock_guard lk(mu_);
        // A sign-in or sign-out while the request ran decides the session, not this refresh;
        // unless the token spent was that sign-in's own (read after it stored it): the service
        // has retired it, so the fresh pair is what continues the session.
        const bool spentCurrent = tokens_ && !tokens_->refreshToken.empty() && tokens_->refreshToken == refresh;
        if (sessionGeneration_ != generation && !spentCurrent) {
            if (oauth::valid(tokens_)) return tokens_->accessToken;
            return core::fail("uživatel není přihlášen");
        }
        tokens_ = fresh;
        if (!fresh->refreshToken.empty()) warn = storeRefreshTokenLocked(fresh->refreshToken);
    }
    if (warn) warnNotRemembered();
    markRefused(false, generation);
    return fresh->accessToken;
}

bool Service::tryRestoreSession(const Context& ctx) {
    // The same path as every REST call, so a call made meanwhile shares this refresh
    // instead of spending the same refresh token a second time.
    return accessToken(ctx).has_value();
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
    setTokens(std::make_shared<const oauth::Tokens>(std::move(*t)));
    shell_->emit(kEventAuthChanged, true);
    return {};
}

Result<void> Service::login() {
    auto ctx = Context::withTimeout(lifetime_, kBrowserLoginTimeout);
    AuthWindowPresenter window(shell_, auth_->openBrowser);
    auto t = auth_->login(ctx, &window);
    if (!t) {
        log::warning("Přihlášení v prohlížeči selhalo: " + t.error().text());
        return core::fail(t.error());
    }
    log::info("Přihlášení v prohlížeči");
    setTokens(std::make_shared<const oauth::Tokens>(std::move(*t)));
    shell_->emit(kEventAuthChanged, true);
    return {};
}

Result<void> Service::logout() {
    log::info("Odhlášení");
    intents_.withdrawAll();
    tunnels_->stopAll();
    resetState();
    {
        std::lock_guard lk(mu_);
        tokens_.reset();
        ++sessionGeneration_;
        sessionRefused_ = false;
    }
    // Signed out here all the same; the user must know that the next start may sign in again.
    if (auto gone = secrets_->remove(kRefreshTokenKey); !gone) {
        shell_->emit(kEventNotice,
                     NoticeEvent{"error", "Přihlášení se nepodařilo odstranit z úložiště hesel systému (" +
                                              gone.error().text() + "). Při příštím spuštění může být aplikace "
                                              "opět přihlášená."});
    }
    shell_->emit(kEventAuthChanged, false);
    return {};
}

}  // namespace saldex::app
