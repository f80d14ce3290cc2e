#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/service.h"
#include "core/error.h"

namespace saldex::shell {

// The application's identifier: its single-instance name on the session bus and the name
// of its .desktop file, which notifications and the autostart entry refer to.
inline constexpr const char* kAppId = "cz.saldex.Agent";

struct Options {
    // The main window starts hidden (the autostart entry starts the agent so).
    bool minimized = false;
    // How long the main window stays hidden before its web engine is let go (its processes
    // end; showing the window starts it again): the tray-resident agent costs little.
    std::chrono::milliseconds releaseAfter = std::chrono::minutes(2);
};

// The release time from SALDEX_WEBVIEW_RELEASE_SECONDS (whole seconds, 0 to 86400), else
// (unset or not such a number) 2 minutes.
std::chrono::milliseconds webViewReleaseDelay();
std::chrono::milliseconds webViewReleaseDelay(const std::optional<std::string>& setting);

// Runs the agent in its desktop window until the user quits: the start-up task begins once
// the window exists, and quitting shuts the Service down (every tunnel stopped) before it
// returns 0. A second launch shows the running instance's window and returns 0 at once,
// having written nothing. An error when no window can be shown (no display).
core::Result<int> runDesktop(std::shared_ptr<app::Service> service, Options options);

// Runs first, before the settings are read or the Service exists. When the agent already
// runs for this user, hands it this launch (it shows its window, or with quit ends, and
// this call waits for that) and gives this process's exit status, having written nothing.
// Nothing when this process is to be the agent; with quit and no agent running, 0.
std::optional<int> handOverToRunningAgent(bool quit);

}  // namespace saldex::shell
