// The WebView2 window is not built yet (its SDK is a NuGet package this build cannot
// reach); until then the Windows agent serves its calls and events as JSON lines on
// stdin/stdout, as the headless front does.
#include "bridge/headless.h"
#include "shell/desktop.h"

namespace saldex::shell {

core::Result<int> runDesktop(std::shared_ptr<app::Service> service, Options) {
    return bridge::runHeadless(std::move(service), bridge::Autostart::Ensure);
}

}  // namespace saldex::shell
