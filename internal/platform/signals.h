#pragma once

namespace saldex::platform {

// Call before starting any thread, so that only waitForTerminationSignal sees
// SIGINT and SIGTERM (Ctrl+C and the console's close on Windows).
void blockTerminationSignals();
// Blocks until the process is asked to end.
void waitForTerminationSignal();
// Asks the process to end as a termination signal does, from any thread.
void requestTermination();

}  // namespace saldex::platform
