#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/signal.h"
#include "oauth/oauth.h"

namespace saldex::app {

// Shows the authorization page in the shell's sign-in window (the OpenAuthWindow hook).
class windowPresenter : public oauth::AuthPresenter {
public:
    // (url, on-closed) -> close function
    using OpenFn = std::function<core::Result<std::function<void()>>(const std::string&, std::function<void()>)>;

    explicit windowPresenter(OpenFn open) : open_(std::move(open)) {}

    core::Signal Cancelled() override { return cancel_; }
    void Close() override;
    core::Result<void> Show(const std::string& url) override;

private:
    OpenFn open_;
    std::function<void()> closeFn_;
    // Fired when the window closes. The window may close after the sign-in has ended and this
    // presenter is gone, so the on-closed function holds its own copy; firing twice is harmless.
    core::Signal cancel_;
};

}  // namespace saldex::app
