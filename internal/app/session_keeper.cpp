#include "app/session_keeper.h"

namespace saldex::app {

namespace {
constexpr const char* kRefreshTokenKey = "refresh_token";
}  // namespace

void to_json(nlohmann::json& j, const AuthStateVM& a) {
    j = nlohmann::ordered_json{{"authenticated", a.authenticated}, {"refused", a.refused}};
}

SessionKeeper::SessionKeeper(std::shared_ptr<const oauth::Authenticator> auth, std::shared_ptr<secrets::Store> secrets,
                             Emit emit)
    : auth_(std::move(auth)), secrets_(std::move(secrets)), emit_(std::move(emit)) {}

bool SessionKeeper::storeRefreshTokenLocked(const std::string& token) {
    // A failed write only means that the next start asks for a sign-in again; the user hears of it once.
    if (secrets_->set(kRefreshTokenKey, token)) return false;
    return !storeWarned_.exchange(true);
}

void SessionKeeper::warnNotRemembered() {
    emit_(kEventNotice, NoticeEvent{"info",
                                    "Úložiště hesel systému není dostupné, přihlášení proto platí jen do ukončení "
                                    "aplikace. Při příštím spuštění se bude nutné přihlásit znovu."});
}

AuthStateVM SessionKeeper::state() {
    AuthStateVM a;
    {
        std::lock_guard lk(mu_);
        a.refused = refused_;
    }
    a.authenticated = isAuthenticated();
    // A refusal is of a kept session; none is kept after a sign-out.
    a.refused = a.refused && a.authenticated;
    return a;
}

SessionKeeper::Mark SessionKeeper::mark() {
    std::lock_guard lk(mu_);
    return Mark{generation_, refused_};
}

void SessionKeeper::markRefused(bool refused, uint64_t generation) {
    {
        std::lock_guard lk(mu_);
        if (generation_ != generation || refused_ == refused) return;
        refused_ = refused;
    }
    emit_(kEventAuthState, AuthStateVM{true, refused});
}

bool SessionKeeper::isAuthenticated() {
    {
        std::lock_guard lk(mu_);
        if (tokens_ && !tokens_->refreshToken.empty()) return true;
    }
    return secrets_->get(kRefreshTokenKey).has_value();
}

void SessionKeeper::adopt(std::shared_ptr<const oauth::Tokens> t) {
    bool warn = false;
    {
        std::lock_guard lk(mu_);
        tokens_ = t;
        ++generation_;
        refused_ = false;
        if (t && !t->refreshToken.empty()) warn = storeRefreshTokenLocked(t->refreshToken);
    }
    // Hooks run outside the lock.
    if (warn) warnNotRemembered();
}

core::Result<void> SessionKeeper::signOut() {
    {
        std::lock_guard lk(mu_);
        tokens_.reset();
        ++generation_;
        refused_ = false;
    }
    return secrets_->remove(kRefreshTokenKey);
}

core::Result<std::string> SessionKeeper::accessToken(const core::Context& ctx) {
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
        generation = generation_;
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
        if (generation_ != generation && !spentCurrent) {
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

}  // namespace saldex::app
