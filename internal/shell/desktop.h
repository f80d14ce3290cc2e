#pragma once

#include <memory>

#include "app/service.h"
#include "core/error.h"

namespace saldex::shell {

// The application's identifier: its single-instance name on the session bus and the name
// of its .desktop file, which notifications and the autostart entry refer to.
inline constexpr const char* kAppId = "cz.saldex.Agent";

struct Options {
    // The main window starts hidden (the autostart entry starts the agent so).
    bool minimized = false;
};

// Runs the agent in its desktop window until the user quits: the start-up task begins once
// the window exists, and quitting shuts the Service down (every tunnel stopped) before it
// returns 0. A second launch shows the running instance's window and returns 0 at once,
// having written nothing. An error when no window can be shown (no display).
core::Result<int> runDesktop(std::shared_ptr<app::Service> service, Options options);

}  // namespace saldex::shell
