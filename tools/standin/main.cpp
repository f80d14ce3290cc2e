// saldex-standin: the Saldex service's stand-in on 127.0.0.1, for tests and the demo.
#include <cstring>
#include <fstream>
#include <iostream>

#include "platform/signals.h"
#include "standin/service_standin.h"

int main(int argc, char** argv) {
    using namespace saldex;
    int port = 0;
    nlohmann::json fixture = nlohmann::json::object();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--fixture") == 0 && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            fixture = nlohmann::json::parse(in, nullptr, false);
            if (fixture.is_discarded()) {
                std::cerr << "saldex-standin: " << argv[i] << " is not valid JSON\n";
                return 2;
            }
        } else {
            std::cerr << "usage: saldex-standin [--port N] [--fixture FILE.json]\n";
            return 2;
        }
    }
    platform::blockTerminationSignals();
    standin::ServiceStandin service(fixture);
    if (service.start(port) < 0) {
        std::cerr << "saldex-standin: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << nlohmann::json{{"url", service.url()}}.dump() << std::endl;
    platform::waitForTerminationSignal();
    service.stop();
    return 0;
}
