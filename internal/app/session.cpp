// The sign-in state: tokens in memory, the refresh token in the secret store.
#include <optional>

#include "app/auth_window.h"
#include "app/events.h"
#include "app/service.h"
#include "core/strings.h"

namespace saldex::app {

namespace {
constexpr const char* kRefreshTokenKey = "refresh_token";
constexpr auto kPasswordLoginTimeout = std::chrono::seconds(30);
constexpr auto kBrowserLoginTimeout = std::chrono::seconds(360);
}  // namespace

bool Service::storeRefreshTokenLocked(const std::string& token) {
    // A failed write only means that the next start asks for a sign-in again; the user hears of it once.
    if (secrets_->Set(kRefreshTokenKey, token)) return false;
    return !storeWarned_.exchange(true);
}

void Service::warnNotRemembered() {
    Emit(kEventNotice, NoticeEvent{"info",
                                   "Úložiště hesel systému není dostupné, přihlášení proto platí jen do ukončení "
                                   "aplikace. Při příštím spuštění se bude nutné přihlásit znovu."});
}

bool Service::IsAuthenticated() {
    std::lock_guard lk(mu_);
    if (tokens_ && !tokens_->RefreshToken.empty()) return true;
    return secrets_->Get(kRefreshTokenKey).second;
}

void Service::setTokens(std::shared_ptr<const oauth::Tokens> t) {
    bool warn = false;
    {
        std::lock_guard lk(mu_);
        tokens_ = t;
        if (t && !t->RefreshToken.empty()) warn = storeRefreshTokenLocked(t->RefreshToken);
    }
    // Hooks run outside the lock.
    if (warn) warnNotRemembered();
}

Result<std::string> Service::accessToken(const Context& ctx) {
    bool warn = false;
    Result<std::string> out;
    {
        std::lock_guard lk(mu_);
        if (oauth::Valid(tokens_)) return tokens_->AccessToken;
        std::string refresh;
        if (tokens_ && !tokens_->RefreshToken.empty()) {
            refresh = tokens_->RefreshToken;
        } else if (auto [stored, found] = secrets_->Get(kRefreshTokenKey); found) {
            refresh = stored;
        }
        if (refresh.empty()) return core::fail("uživatel není přihlášen");
        auto t = auth_->Refresh(ctx, refresh);
        if (!t) return std::unexpected(t.error());
        tokens_ = std::make_shared<const oauth::Tokens>(std::move(*t));
        if (!tokens_->RefreshToken.empty()) warn = storeRefreshTokenLocked(tokens_->RefreshToken);
        out = tokens_->AccessToken;
    }
    if (warn) warnNotRemembered();
    return out;
}

bool Service::tryRestoreSession(const Context& ctx) {
    auto [stored, found] = secrets_->Get(kRefreshTokenKey);
    if (!found || stored.empty()) return false;
    auto t = auth_->Refresh(ctx, stored);
    if (!t) return false;
    setTokens(std::make_shared<const oauth::Tokens>(std::move(*t)));
    return true;
}

Result<void> Service::LoginWithPassword(const std::string& username, const std::string& password) {
    auto ctx = Context::withTimeout(Context::background(), kPasswordLoginTimeout);
    auto t = auth_->PasswordLogin(ctx, std::string(core::trimSpace(username)), password);
    if (!t) return std::unexpected(t.error());
    setTokens(std::make_shared<const oauth::Tokens>(std::move(*t)));
    Emit(kEventAuthChanged, true);
    return {};
}

Result<void> Service::Login() {
    auto ctx = Context::withTimeout(Context::background(), kBrowserLoginTimeout);
    std::optional<windowPresenter> window;
    if (OpenAuthWindow) window.emplace(OpenAuthWindow);
    auto t = auth_->Login(ctx, window ? &*window : nullptr);
    if (!t) return std::unexpected(t.error());
    setTokens(std::make_shared<const oauth::Tokens>(std::move(*t)));
    Emit(kEventAuthChanged, true);
    return {};
}

Result<void> Service::Logout() {
    tunnels_->StopAll();
    resetState();
    {
        std::lock_guard lk(mu_);
        tokens_.reset();
    }
    (void)secrets_->Delete(kRefreshTokenKey);
    Emit(kEventAuthChanged, false);
    return {};
}

}  // namespace saldex::app
