#include "bridge/headless.h"

#include <cstdio>
#include <iostream>
#include <thread>

#include "bridge/json_lines.h"
#include "platform/signals.h"

namespace saldex::bridge {

int runHeadless(std::shared_ptr<app::Service> service) {
    platform::blockTerminationSignals();
    static Operations ops(service);
    static JsonLinesFront front(ops, std::cout);
    service->Emit = [](const std::string& name, const json& payload) { front.emit(name, payload); };

    std::thread([service] { service->Init(); }).detach();
    // A closed stdin only ends the calls; the agent keeps running its tunnels.
    std::thread([] { front.serve(std::cin); }).detach();

    platform::waitForTerminationSignal();
    service->Shutdown();
    std::cout.flush();
    std::fflush(nullptr);
    // Calls may still block in their threads; end without unwinding under them.
    std::_Exit(0);
}

}  // namespace saldex::bridge
