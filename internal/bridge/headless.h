#pragma once

#include <memory>

#include "app/service.h"
#include "bridge/lifecycle.h"

namespace saldex::bridge {

// Runs the agent without a window: the start-up task in the background, calls and events
// as JSON lines on stdin/stdout, until SIGINT or SIGTERM; then shutdown(). Returns the exit status.
int runHeadless(std::shared_ptr<app::Service> service, Autostart autostart);

}  // namespace saldex::bridge
