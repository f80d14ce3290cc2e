// The Saldex Agent: connects a local POHODA installation to the Saldex service.
#include <iostream>
#include <string>
#include <vector>

#include "api/service_url.h"
#include "app/command_line.h"
#include "app/service.h"
#include "config/config.h"
#include "platform/environment.h"
#include "platform/signals.h"
#include "shell/desktop.h"

namespace {

constexpr const char* kUsage =
    "Použití: saldex-agent [--minimized | --quit]\n"
    "  --minimized   spustí agenta se skrytým oknem (tak ho spouští automatické spuštění po přihlášení)\n"
    "  --quit        ukončí běžícího agenta (zastaví jeho tunely) a počká na jeho konec; nového nespouští\n"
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
    // A launch while the agent runs goes to that agent, before this one reads or writes anything.
    if (auto status = shell::handOverToRunningAgent(cmd.quit)) return *status;
    auto cfg = config::load();
    for (const auto& problem : cfg->problems) std::cerr << "saldex-agent: " << problem << "\n";
    // Every sign-in would refuse such an address; say so at once, not only at the first try.
    if (auto url = api::checkServiceUrl(cfg->saldexUrl); !url) std::cerr << "saldex-agent: " << url.error().text() << "\n";
    // Before the Service starts its threads, so that each of them leaves the signals to the window's loop.
    platform::blockTerminationSignals();
    auto service = app::Service::create(cfg);
    auto status = shell::runDesktop(service, shell::Options{.minimized = cmd.minimized, .releaseAfter = shell::webViewReleaseDelay()});
    if (!status) {
        std::cerr << "saldex-agent: " << status.error().text() << "\n";
        return 1;
    }
    return *status;
}
