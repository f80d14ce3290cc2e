// saldex-tunnel -c FILE: runs one tunnel client from a TOML document until
// SIGINT/SIGTERM; for diagnosing a service's document by hand and for benchmarks.
#include <asio/executor_work_guard.hpp>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "frp/client.h"
#include "frp/config.h"
#include "platform/environment.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
    using namespace saldex;
    const auto args = platform::startProgram(argc, argv);
    std::string file;
    if (args.size() == 3 && (args[1] == "-c" || args[1] == "--config")) file = args[2];
    if (file.empty()) {
        std::cerr << "usage: saldex-tunnel -c FILE.toml\n";
        return 2;
    }
    auto path = platform::pathFromUtf8(file);
    if (!path) {
        std::cerr << "saldex-tunnel: " << path.error().text() << "\n";
        return 2;
    }
    platform::blockTerminationSignals();
    auto cfg = frp::loadClientConfig(*path);
    if (!cfg) {
        std::cerr << cfg.error().text() << "\n";
        return 1;
    }
    asio::io_context io{1};
    auto idle = asio::make_work_guard(io);
    auto client = frp::Client::create(io, std::move(*cfg), *path);
    if (!client) {
        std::cerr << client.error().text() << "\n";
        return 1;
    }
    std::thread runner([&] { io.run(); });
    // start fails only on a client started before; this one is new.
    (void)(*client)->start([&io](core::Result<void> r) {
        // Closed: what is left on the io_context was closed with it.
        if (r) return io.stop();
        std::cerr << r.error().text() << std::endl;
        // Nothing is left to save: end the process without waiting for a signal.
        std::_Exit(1);
    });
    platform::waitForTerminationSignal();
    (*client)->close();
    runner.join();
    return 0;
}
