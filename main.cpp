// The Saldex Agent: connects a local POHODA installation to the Saldex service.
#include <iostream>
#include <string>
#include <vector>

#include "api/service_url.h"
#include "app/command_line.h"
#include "app/service.h"
#include "bridge/headless.h"
#include "config/config.h"
#include "platform/environment.h"
#include "platform/signals.h"

namespace {

constexpr const char* kUsage =
    "Použití: saldex-agent [--minimized]\n"
    "  --minimized   spustí agenta se skrytým oknem (tak ho spouští automatické spuštění po přihlášení)\n"
    "  --help, -h    vypíše tuto nápovědu\n"
    "Nastavení se čte z proměnných prostředí a ze souboru .env (viz README).\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace saldex;
    auto cmd = app::parseCommandLine(platform::startProgram(argc, argv));
    if (cmd.help) {
        std::cout << kUsage;
        return 0;
    }
    // Other arguments never stop the agent (a launcher may add its own); they are only named.
    for (const auto& a : cmd.ignored) std::cerr << "saldex-agent: neznámý argument „" << a << "\" se ignoruje\n";
    // The window starts hidden with --minimized; until the desktop shell is
    // built the agent has no window and serves its bridge headless.
    [[maybe_unused]] bool minimized = cmd.minimized;
    auto cfg = config::Load();
    // Every sign-in would refuse such an address; say so at once, not only at the first try.
    if (auto url = api::checkServiceURL(cfg->SaldexURL); !url) std::cerr << "saldex-agent: " << url.error().text() << "\n";
    // Before the Service starts its threads, so that each of them leaves the signals to the wait.
    platform::blockTerminationSignals();
    auto service = app::Service::New(cfg);
    return bridge::runHeadless(service, bridge::Autostart::Ensure);
}
