#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"

namespace saldex::oauth {

using core::Clock;
using core::Context;
using core::Result;

// What every successful grant returns; never changed afterwards.
struct Tokens {
    std::string accessToken;
    std::string refreshToken;
    Clock::time_point expiry;  // monotonic: a change of the wall clock does not move it
    std::string scope;
};

// Whether the access token may still be used: one minute before expiry it counts as expired.
bool valid(const Tokens* t, Clock::time_point now = Clock::now());
inline bool valid(const std::shared_ptr<const Tokens>& t) { return valid(t.get()); }

// The scopes the agent asks for; the full list adds the credentials scope.
extern const std::vector<std::string> baseScopes;
extern const std::vector<std::string> fullScopes;
std::string joinScopes(const std::vector<std::string>& scopes);

// Form fields; std::map keeps the names in ascending byte order, as they are sent.
using Form = std::map<std::string, std::string>;
// application/x-www-form-urlencoded: percent-encoding with "+" for a blank.
std::string encodeForm(const Form& f);

// How the authorization page is shown during a browser sign-in.
class AuthPresenter {
public:
    virtual ~AuthPresenter() = default;
    // Fires once when the user gives up; may never fire.
    virtual core::Signal cancelled() = 0;
    // Removes the page; called once at the end when show() succeeded.
    virtual void close() = 0;
    virtual Result<void> show(const std::string& url) = 0;
};

// The fallback presenter: the user's default browser, which keeps the result page.
class BrowserPresenter : public AuthPresenter {
public:
    explicit BrowserPresenter(std::function<Result<void>(const std::string&)> open) : open_(std::move(open)) {}
    core::Signal cancelled() override { return never_; }
    void close() override {}
    Result<void> show(const std::string& url) override {
        if (!open_) return core::fail("agent nemá jak otevřít výchozí prohlížeč");
        return open_(url);
    }

private:
    std::function<Result<void>(const std::string&)> open_;
    core::Signal never_;
};

// The agent's OAuth client for the service: the token grants and the browser sign-in.
// Holds nothing that changes after create, so it may be used from several threads.
class Authenticator {
public:
    struct Options {
        // Opens a URL in the default browser, for a login without presenter; its owner sets it
        // (the Service's opener reaps the launcher on its io thread), tests replace it.
        std::function<Result<void>(const std::string&)> openBrowser;
        // Per-request limit of the token client, and the wait for the redirect.
        Clock::duration requestTimeout = std::chrono::seconds(30);
        Clock::duration redirectWait = std::chrono::seconds(300);
    };

    static std::shared_ptr<Authenticator> create(std::shared_ptr<const config::Config> cfg);
    static std::shared_ptr<Authenticator> create(std::shared_ptr<const config::Config> cfg, Options options);

    Result<Tokens> passwordLogin(const Context& ctx, const std::string& username, const std::string& password) const;
    Result<Tokens> refresh(const Context& ctx, const std::string& refreshToken) const;
    // Browser sign-in; presenter may be null (the default browser is used).
    Result<Tokens> login(const Context& ctx, AuthPresenter* presenter) const;

    Result<Tokens> exchange(const Context& ctx, const std::string& code, const std::string& verifier) const;
    Result<Tokens> passwordWithScope(const Context& ctx, const std::string& username, const std::string& password,
                                     const std::string& scope) const;
    void addClientSecret(Form& form) const;
    Result<Tokens> tokenRequest(const Context& ctx, const Form& form) const;

    std::string buildAuthorizeUrl(const std::string& state, const std::string& challenge) const;

    const config::Config& cfg() const { return *cfg_; }
    const Options& options() const { return options_; }

private:
    Authenticator(std::shared_ptr<const config::Config> cfg, Options options)
        : cfg_(std::move(cfg)), options_(std::move(options)) {}
    const std::shared_ptr<const config::Config> cfg_;
    const Options options_;
};

// URL-safe Base64 without padding of n random bytes from the system's cryptographic source.
Result<std::string> randomString(size_t nBytes);

struct PKCE {
    std::string verifier;
    std::string challenge;
};
Result<PKCE> generatePkce();
// S256: URL-safe Base64 (no padding) of SHA-256 of the verifier.
std::string challengeFor(const std::string& verifier);

// The result page of the loopback redirect.
std::string resultPage(const std::string& heading, const std::string& message);

}  // namespace saldex::oauth
