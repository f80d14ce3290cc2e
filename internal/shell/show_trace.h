#pragma once

namespace saldex::shell {

// The steps of showing the main window (the agent's and its window program's), each with the
// system's monotonic clock, appended as "<µs> <program> <step>" lines to the file that
// SALDEX_SHOW_TRACE names; nothing when it is unset. bench_window reads them to say where a
// show's time goes; the clock is one for all processes, so the lines compare across them.
void traceShowStep(const char* program, const char* step);

}  // namespace saldex::shell
