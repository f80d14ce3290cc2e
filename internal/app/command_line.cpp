#include "app/command_line.h"

namespace saldex::app {

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine out;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--minimized" || args[i] == "-minimized") {
            out.minimized = true;
        } else if (args[i] == "--help" || args[i] == "-h") {
            out.help = true;
        } else if (args[i] == "--quit") {
            out.quit = true;
        } else {
            out.ignored.push_back(args[i]);
        }
    }
    return out;
}

}  // namespace saldex::app
