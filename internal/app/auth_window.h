#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/shell.h"
#include "core/error.h"
#include "core/signal.h"
#include "oauth/oauth.h"

namespace saldex::app {

// Shows the authorization page in the shell's sign-in window, or in the default browser
// when the shell has no window of its own.
class AuthWindowPresenter : public oauth::AuthPresenter {
public:
    using BrowserFn = std::function<core::Result<void>(const std::string&)>;

    AuthWindowPresenter(std::shared_ptr<Shell> shell, BrowserFn browser)
        : shell_(std::move(shell)), browser_(std::move(browser)) {}

    core::Signal cancelled() override { return cancel_; }
    void close() override;
    core::Result<void> show(const std::string& url) override;

private:
    std::shared_ptr<Shell> shell_;
    BrowserFn browser_;
    std::function<void()> closeFn_;
    // Fired when the window closes. The window may close after the sign-in has ended and this
    // presenter is gone, so the on-closed function holds its own copy; firing twice is harmless.
    // The browser keeps its page, so it never fires there.
    core::Signal cancel_;
};

}  // namespace saldex::app
