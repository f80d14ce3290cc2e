// saldex-agent-web: the agent with its window in a browser, on 127.0.0.1 only.
#include <charconv>
#include <cstring>
#include <iostream>
#include <string_view>

#include "api/service_url.h"
#include "app/service.h"
#include "bridge/lifecycle.h"
#include "bridge/operations.h"
#include "config/config.h"
#include "platform/environment.h"
#include "platform/signals.h"
#include "webfront/web_front.h"

namespace {

constexpr const char* kUsage =
    "Použití: saldex-agent-web [--port N]\n"
    "  --port N      naslouchá na 127.0.0.1:N (bez volby na kterémkoli volném portu)\n"
    "  --help, -h    vypíše tuto nápovědu\n"
    "Vypíše adresu s přístupovým klíčem; otevřete ji v prohlížeči. Běží do Ctrl+C nebo SIGTERM.\n"
    "Nastavení se čte z proměnných prostředí a ze souboru .env (viz README).\n";

// The port of "--port N", or nothing when N is not one.
std::optional<int> parsePort(std::string_view text) {
    int port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace saldex;
    const auto args = platform::startProgram(argc, argv);
    // Before any thread starts, so that only the wait at the end takes Ctrl+C and SIGTERM.
    platform::blockTerminationSignals();

    webfront::Options options;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        std::optional<int> port = arg == "--port" && i + 1 < args.size() ? parsePort(args[++i]) : std::nullopt;
        if (!port) {
            std::cerr << "saldex-agent-web: nerozumím argumentu „" << args[i] << "\"\n" << kUsage;
            return 2;
        }
        options.port = *port;
    }

    auto cfg = config::load();
    for (const auto& problem : cfg->problems) std::cerr << "saldex-agent-web: " << problem << "\n";
    if (auto url = api::checkServiceUrl(cfg->saldexUrl); !url) {
        std::cerr << "saldex-agent-web: " << url.error().text() << "\n";
    }
    auto token = webfront::newToken();
    if (!token) {
        std::cerr << "saldex-agent-web: " << token.error().text() << "\n";
        return 1;
    }
    // No file picker and no sign-in window here: the operations answer as without them,
    // and the sign-in opens the system browser.
    auto service = app::Service::create(cfg);
    bridge::Operations ops(service);
    auto front = std::make_shared<webfront::WebFront>(ops, *token, options);
    if (auto port = front->start(); !port) {
        std::cerr << "saldex-agent-web: " << port.error().text() << "\n";
        return 1;
    }
    service->setShell(front);
    std::cerr << "saldex-agent-web: otevřete v prohlížeči adresu na dalším řádku (Ctrl+C agenta ukončí)\n";
    std::cout << front->url() << std::endl;

    bridge::startUp(*service, bridge::Autostart::Leave);
    bridge::shutDownOnTermination(*service);
    front->stop();
    return 0;
}
