#include "bridge/headless.h"

#include <cstdlib>
#include <iostream>
#include <thread>

#include "bridge/json_lines.h"
#include "platform/signals.h"
#include "platform/stdin_reader.h"

namespace saldex::bridge {

int runHeadless(std::shared_ptr<app::Service> service, Autostart autostart) {
    platform::blockTerminationSignals();
    Operations ops(service);
    auto front = std::make_shared<JsonLinesFront>(ops, std::cout);
    service->setShell(front);

    startUp(*service, autostart);
    platform::StdinReader input;
    // A closed stdin only ends the calls; the agent keeps running its tunnels.
    std::thread reader([&] {
        while (auto bytes = input.read()) front->feed(*bytes);
        front->endOfInput();
    });

    shutDownOnTermination(*service);
    if (!input.stop()) {
        // The reader stays blocked (wine cannot cancel a pipe read): end without unwinding
        // under it; the Service is already shut down.
        std::cout.flush();
        std::_Exit(0);
    }
    reader.join();
    return 0;
}

}  // namespace saldex::bridge
