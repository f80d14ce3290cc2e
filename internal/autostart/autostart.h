#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

// The agent's start at logon, minimized: an XDG autostart entry on Linux, a value
// in the current user's Run key on Windows.
namespace saldex::autostart {

// The program the entry starts: the agent (saldex-agent, saldex-agent.exe on Windows) in
// the folder of the running program, whichever of the programs beside it turns autostart
// on: saldex-cli or saldex-agent-web named there would print usage at logon and end.
core::Result<std::filesystem::path> agentProgram();
// Writes the entry for agentProgram(), replacing any earlier one.
core::Result<void> enable();
// Removes the entry; a missing one is success.
core::Result<void> disable();
// Whether the entry exists (and, on Linux, is not hidden). Where it points is not
// checked: an entry of another copy of the agent still counts. A failed read is
// the error (and means off).
core::Result<bool> isEnabled();

#ifndef _WIN32
// The entry's file: <user config>/autostart/cz.saldex.Agent.desktop.
core::Result<std::string> entryPath();
// The Exec value that starts program minimized, quoted by the Desktop Entry rules.
std::string execLine(const std::string& program);
#endif

}  // namespace saldex::autostart
