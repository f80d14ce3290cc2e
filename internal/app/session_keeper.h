#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/events.h"
#include "core/context.h"
#include "core/error.h"
#include "oauth/oauth.h"
#include "secrets/store.h"

namespace saldex::app {

// The session as the user interface shows it: signed in (a refresh token is kept), and whether
// the service's token endpoint refused that token, so that every REST call fails until the
// user signs out and in again.
struct AuthStateVM {
    bool authenticated = false;
    bool refused = false;
};
void to_json(nlohmann::json& j, const AuthStateVM& a);

// The sign-in state: tokens in memory, the refresh token in the secret store, and the one
// refresh at a time that every REST call's bearer token comes from. Thread-safe.
class SessionKeeper {
public:
    SessionKeeper(std::shared_ptr<const oauth::Authenticator> auth, std::shared_ptr<secrets::Store> secrets, Emit emit);

    // Whether a refresh token exists, in memory or in the secret store; no network traffic.
    bool isAuthenticated();
    // isAuthenticated and whether the service refused the kept session; no network traffic.
    AuthStateVM state();
    // The bearer token for a REST call: the current one, or a refreshed one. One refresh
    // runs at a time; concurrent callers wait for it and use its tokens.
    core::Result<std::string> accessToken(const core::Context& ctx);
    // A sign-in's tokens become the session; the refresh token is stored.
    void adopt(std::shared_ptr<const oauth::Tokens> t);
    // Drops the session; fails only when the secret store still holds the refresh token.
    core::Result<void> signOut();

    // Sign-ins and sign-outs so far, and the refusal, read together.
    struct Mark {
        uint64_t generation = 0;
        bool refused = false;
    };
    Mark mark();

private:
    // Sets refused_ unless a sign-in or sign-out came after generation; emits kEventAuthState on a change.
    void markRefused(bool refused, uint64_t generation);
    // Writes the refresh token under mu_; true when the store could not keep it and nobody was told yet.
    bool storeRefreshTokenLocked(const std::string& token);
    void warnNotRemembered();

    const std::shared_ptr<const oauth::Authenticator> auth_;
    const std::shared_ptr<secrets::Store> secrets_;
    const Emit emit_;
    std::mutex mu_;  // guards the tokens and their generation; never held across the network
    // Held across a token refresh, so one runs at a time; taken before mu_, never inside it.
    std::mutex refreshMu_;
    std::shared_ptr<const oauth::Tokens> tokens_;
    // Counts sign-ins and sign-outs, so a refresh that ran across one of them is dropped.
    uint64_t generation_ = 0;
    // The token endpoint refused the kept refresh token (an OAuth error answer, not a failed
    // transport); cleared by a sign-in, a sign-out or a refresh that succeeds after all.
    bool refused_ = false;
    std::atomic<bool> storeWarned_{false};
};

}  // namespace saldex::app
