#pragma once

#include <string>
#include <vector>

namespace saldex::app {

// True when any argument after the program name is exactly "--minimized" or "-minimized".
bool startMinimized(const std::vector<std::string>& args);

}  // namespace saldex::app
