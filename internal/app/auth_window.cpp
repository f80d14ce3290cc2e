#include "app/auth_window.h"

namespace saldex::app {

core::Result<void> windowPresenter::Show(const std::string& url) {
    auto closeFn = open_(url, [cancel = cancel_] { cancel.fire(); });
    if (!closeFn) return std::unexpected(closeFn.error());
    closeFn_ = std::move(*closeFn);
    return {};
}

void windowPresenter::Close() {
    if (closeFn_) closeFn_();
}

}  // namespace saldex::app
