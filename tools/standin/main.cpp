// saldex-standin: the Saldex service's stand-in on 127.0.0.1, for tests and the demo.
#include <cstring>
#include <fstream>
#include <iostream>

#include "platform/signals.h"
#include "platform/paths.h"
#include "standin/frp_server.h"
#include "standin/pohoda_standin.h"
#include "standin/service_standin.h"

// Exit codes: 2 for a bad command line or fixture, 1 when a port cannot be bound or the POHODA
// folder cannot be set up, 0 after a termination signal.
int main(int argc, char** argv) {
    using namespace saldex;
    int port = 0;
    int frpPort = -1;
    std::string pohodaDir;
    std::string remember;  // where the sign-ins outlive this run
    nlohmann::json fixture = nlohmann::json::object();
    for (int i = 1; i < argc; ++i) {
        // An option given last without its value fails the i + 1 < argc test and ends up at the
        // usage message.
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--frp-port") == 0 && i + 1 < argc) {
            frpPort = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--pohoda-dir") == 0 && i + 1 < argc) {
            pohodaDir = argv[++i];
        } else if (std::strcmp(argv[i], "--remember") == 0 && i + 1 < argc) {
            remember = argv[++i];
        } else if (std::strcmp(argv[i], "--fixture") == 0 && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            // Parsing without exceptions yields a discarded value for bad JSON, and also for a
            // file that cannot be opened, since an empty stream is no JSON either.
            fixture = nlohmann::json::parse(in, nullptr, false);
            if (fixture.is_discarded()) {
                std::cerr << "saldex-standin: " << argv[i] << " is not valid JSON\n";
                return 2;
            }
        } else {
            std::cerr << "usage: saldex-standin [--port N] [--frp-port N] [--fixture FILE.json] [--pohoda-dir DIR]"
                         " [--remember FILE]\n";
            return 2;
        }
    }
    // Goes through the fixture because the OAuth side reads its settings there; it replaces a
    // rememberIn that the fixture already has.
    if (!remember.empty()) fixture["oauth"]["rememberIn"] = remember;
    // Must come before the servers start: on POSIX a new thread inherits the signal mask, so the
    // signal is left for the wait below.
    platform::blockTerminationSignals();
    standin::ServiceStandin service(fixture);
    if (service.start(port) < 0) {
        std::cerr << "saldex-standin: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    auto frp = standin::startFrpSide(fixture, frpPort);
    // A null result is an error only if the frp side was asked for, by option or by fixture.
    if (!frp && (frpPort >= 0 || fixture.contains("frp") || fixture.value("rest", nlohmann::json::object()).contains("frp"))) {
        std::cerr << "saldex-standin: cannot listen for frp on 127.0.0.1:" << standin::frpSidePort(fixture, frpPort)
                  << "\n";
        return 1;
    }
    nlohmann::json ready = {{"url", service.url()}};
    if (frp) ready["frpPort"] = frp->port();
    if (!pohodaDir.empty()) {
        // A POHODA installation for the agent: Pohoda.exe is the stand-in program built beside this one.
        auto self = platform::executablePath();
        if (!self) {
            std::cerr << "saldex-standin: " << self.error().text() << "\n";
            return 1;
        }
        auto exe = standin::installPohodaStandin(self->parent_path() / "pohoda-standin", pohodaDir,
                                                 fixture.value("pohoda", nlohmann::json::object()));
        ready["pohodaExe"] = exe.string();
    }
    // Printed once the listeners are bound, as one flushed line, so a parent process can wait for
    // it and then connect.
    std::cout << ready.dump() << std::endl;
    platform::waitForTerminationSignal();
    if (frp) frp->stop();
    service.stop();
    return 0;
}
