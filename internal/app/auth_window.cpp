#include "app/auth_window.h"

namespace saldex::app {

core::Result<void> AuthWindowPresenter::show(const std::string& url) {
    auto closeFn = shell_->openAuthWindow(url, [cancel = cancel_] { cancel.fire(); });
    if (!closeFn && closeFn.error().is(core::ErrorKind::Unimplemented)) return browser_(url);
    if (!closeFn) return core::fail(closeFn.error());
    closeFn_ = std::move(*closeFn);
    return {};
}

void AuthWindowPresenter::close() {
    if (closeFn_) closeFn_();
}

}  // namespace saldex::app
