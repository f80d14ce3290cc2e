// saldex-cli: the agent's operations from the command line, for scripts,
// diagnosis and machines where nobody logs in.
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/service.h"
#include "bridge/headless.h"
#include "bridge/operations.h"
#include "config/config.h"

namespace {

constexpr const char* kUsage =
    "Použití:\n"
    "  saldex-cli call <operace> [JSON argumenty…]   provede jednu operaci a vypíše výsledek jako JSON\n"
    "  saldex-cli run                               agent bez okna: volání a události jako JSON řádky\n"
    "  saldex-cli operations                        vypíše názvy operací\n";

using nlohmann::json;
using namespace saldex;

int call(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << kUsage;
        return 2;
    }
    json args = json::array();
    for (int i = 3; i < argc; ++i) {
        json a = json::parse(argv[i], nullptr, false);
        if (a.is_discarded()) {
            std::cerr << "argument " << (i - 2) << " není platný JSON: " << argv[i] << "\n";
            return 2;
        }
        args.push_back(std::move(a));
    }
    auto service = app::Service::New(config::Load());
    // Events of a single call are diagnostics; they go to stderr, away from the result.
    service->Emit = [](const std::string& name, const json& payload) {
        std::cerr << nlohmann::ordered_json{{"event", name}, {"payload", payload}}.dump(-1, ' ', false,
                                                                                          json::error_handler_t::replace)
                  << "\n";
    };
    service->tryRestoreSession(core::Context::withTimeout(core::Context::background(), std::chrono::seconds(30)));
    bridge::Operations ops(service);
    auto r = ops.call(argv[2], args);
    if (!r) {
        std::cerr << r.error().text() << "\n";
        return 1;
    }
    std::cout << r->dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "call") == 0) return call(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "run") == 0) return bridge::runHeadless(app::Service::New(config::Load()));
    if (argc == 2 && std::strcmp(argv[1], "operations") == 0) {
        bridge::Operations ops(app::Service::New(config::Load()));
        for (const auto& n : ops.names()) std::cout << n << "\n";
        return 0;
    }
    std::cerr << kUsage;
    return 2;
}
