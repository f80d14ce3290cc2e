#pragma once

#include <string>
#include <vector>

namespace saldex::app {

// What the agent's command line asks for. The program name (args[0]) is not scanned.
struct CommandLine {
    // Any argument exactly "--minimized" or "-minimized": start with the window hidden.
    bool minimized = false;
    // "--help" or "-h": print the usage and exit.
    bool help = false;
    // "--quit": end the running agent (the installer's way to free the program's files) and
    // start none.
    bool quit = false;
    // Every other argument, in order; the agent starts all the same and says it ignored them.
    std::vector<std::string> ignored;
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

}  // namespace saldex::app
