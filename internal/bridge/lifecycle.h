#pragma once

#include "app/service.h"

namespace saldex::bridge {

// Whether the start-up task first makes sure of the default autostart entry: only the
// agent itself registers itself to start at logon, never a tool that runs it headless.
enum class Autostart { Ensure, Leave };

// Queues the start-up task on the service's workers: the default autostart entry as
// asked, then init() (which restores the session and the tunnels).
void startUp(app::Service& service, Autostart autostart);

// Waits for SIGINT or SIGTERM (blocked beforehand with platform::blockTerminationSignals),
// then shuts the service down: calls in flight are answered, tunnels stopped, workers joined.
void shutDownOnTermination(app::Service& service);

}  // namespace saldex::bridge
