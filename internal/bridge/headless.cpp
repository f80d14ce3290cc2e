#include "bridge/headless.h"

#include <iostream>
#include <thread>

#include "bridge/json_lines.h"
#include "platform/signals.h"

namespace saldex::bridge {

int runHeadless(std::shared_ptr<app::Service> service, Autostart autostart) {
    platform::blockTerminationSignals();
    static Operations ops(service);
    static JsonLinesFront front(ops, std::cout);
    service->Emit = [](const std::string& name, const json& payload) { front.emit(name, payload); };

    startUp(*service, autostart);
    // A closed stdin only ends the calls; the agent keeps running its tunnels.
    std::thread([] { front.serve(std::cin); }).detach();

    shutDownOnTermination(*service);
    // Only stdout: flushing every stream would wait for stdin's lock, which the reader
    // holds for as long as the parent keeps the pipe open and silent.
    std::cout.flush();
    // Calls may still block in their threads; end without unwinding under them.
    std::_Exit(0);
}

}  // namespace saldex::bridge
