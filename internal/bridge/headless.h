#pragma once

#include <memory>

#include "app/service.h"

namespace saldex::bridge {

// Whether the start-up task first makes sure of the default autostart entry: only the
// agent itself registers itself to start at logon, never a tool that runs it headless.
enum class Autostart { Ensure, Leave };

// Runs the agent without a window: the start-up task (the default autostart entry as
// asked, then Init) in the background, calls and events as JSON lines on stdin/stdout,
// until SIGINT or SIGTERM; then Shutdown. Returns the exit status.
int runHeadless(std::shared_ptr<app::Service> service, Autostart autostart);

}  // namespace saldex::bridge
