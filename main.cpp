// The Saldex Agent: connects a local POHODA installation to the Saldex service.
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/service.h"
#include "bridge/headless.h"
#include "config/config.h"

int main(int argc, char** argv) {
    using namespace saldex;
    // The window starts hidden with --minimized; until the desktop shell is
    // built the agent has no window and serves its bridge headless.
    [[maybe_unused]] bool minimized = app::startMinimized(std::vector<std::string>(argv, argv + argc));
    auto cfg = config::Load();
    auto service = app::Service::New(cfg);
    return bridge::runHeadless(service);
}
