#include "app/command_line.h"

namespace saldex::app {

bool startMinimized(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--minimized" || args[i] == "-minimized") return true;
    }
    return false;
}

}  // namespace saldex::app
