// saldex-cli: the agent's operations from the command line, for scripts,
// diagnosis and machines where nobody logs in.
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "api/service_url.h"
#include "app/service.h"
#include "bridge/headless.h"
#include "bridge/operations.h"
#include "config/config.h"
#include "platform/environment.h"
#include "platform/signals.h"
#include "core/json_depth.h"

namespace {

constexpr const char* kUsage =
    "Použití:\n"
    "  saldex-cli call <operace> [JSON argumenty…]   provede jednu operaci a vypíše výsledek jako JSON\n"
    "  saldex-cli run                               agent bez okna: volání a události jako JSON řádky\n"
    "  saldex-cli operations [--verbose]            vypíše názvy operací (s --verbose i jejich argumenty)\n"
    "  saldex-cli diagnose                          zkontroluje službu, přihlášení, POHODU a síť; kód 1, když\n"
    "                                               některá kontrola selhala\n";

using nlohmann::json;
using namespace saldex;

// Texts from outside (a service's error message) must not steer the terminal: control
// characters are shown as escapes instead of being sent raw.
std::string terminalSafe(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c1) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

// Events of a single call are diagnostics; they go to stderr, away from the result.
class DiagnosticShell : public app::SerialShell {
protected:
    void deliverEvent(const std::string& name, const json& payload) override {
        std::cerr << nlohmann::ordered_json{{"event", name}, {"payload", payload}}.dump(-1, ' ', false,
                                                                                          json::error_handler_t::replace)
                  << "\n";
    }
};

// Every sign-in would refuse such an address; say so at once, not only at the first try.
std::shared_ptr<const config::Config> loadConfig() {
    auto cfg = config::load();
    for (const auto& problem : cfg->problems) std::cerr << "saldex-cli: " << problem << "\n";
    if (auto url = api::checkServiceUrl(cfg->saldexUrl); !url) std::cerr << "saldex-cli: " << url.error().text() << "\n";
    return cfg;
}

// No argument of any operation nests this deep; deeper ones are refused before parsing.
constexpr size_t kMaxArgumentDepth = 32;

int call(const std::vector<std::string>& argv) {
    if (argv.size() < 3) {
        std::cerr << kUsage;
        return 2;
    }
    json args = json::array();
    for (size_t i = 3; i < argv.size(); ++i) {
        if (core::jsonNestingDepth(argv[i]) > kMaxArgumentDepth) {
            std::cerr << "argument " << (i - 2) << " je vnořený hlouběji než " << kMaxArgumentDepth << " úrovní\n";
            return 2;
        }
        json a = json::parse(argv[i], nullptr, false);
        if (a.is_discarded()) {
            std::cerr << "argument " << (i - 2) << " není platný JSON: " << terminalSafe(argv[i]) << "\n";
            return 2;
        }
        args.push_back(std::move(a));
    }
    auto service = app::Service::create(loadConfig());
    service->setShell(std::make_shared<DiagnosticShell>());
    service->tryRestoreSession(core::Context::withTimeout(core::Context::background(), std::chrono::seconds(30)));
    bridge::Operations ops(service);
    auto r = ops.call(argv[2], args);
    if (!r) {
        std::cerr << terminalSafe(r.error().text()) << "\n";
        return 1;
    }
    // Out before the Service ends its tunnels and threads, so the answer never waits for that.
    std::cout << r->dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
    return 0;
}

// The self-check as text; exit 1 when a step failed. Tunnels run in the agent, not here, so
// their steps appear only in the agent's own run.
int diagnose() {
    auto service = app::Service::create(loadConfig());
    service->tryRestoreSession(core::Context::withTimeout(core::Context::background(), std::chrono::seconds(5)));
    auto report = service->runDiagnostics();
    std::string text = diag::formatText(report);
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::cout << terminalSafe(text.substr(from, end - from)) << "\n";
        from = end + 1;
    }
    std::cout << std::flush;
    return report.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = platform::startProgram(argc, argv);
    const size_t n = args.size();
    if (n >= 2 && args[1] == "call") return call(args);
    if (n == 2 && args[1] == "run") {
        // Before the Service starts its threads, so that each of them leaves the signals to the wait.
        platform::blockTerminationSignals();
        return bridge::runHeadless(app::Service::create(loadConfig()), bridge::Autostart::Leave);
    }
    if (n == 2 && args[1] == "diagnose") return diagnose();
    if (n >= 2 && n <= 3 && args[1] == "operations") {
        bool verbose = n == 3 && args[2] == "--verbose";
        if (n == 3 && !verbose) {
            std::cerr << kUsage;
            return 2;
        }
        bridge::Operations ops(app::Service::create(loadConfig()));
        for (const auto& line : verbose ? ops.signatures() : ops.names()) std::cout << line << "\n";
        return 0;
    }
    if (n == 2 && (args[1] == "--help" || args[1] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    std::cerr << kUsage;
    return 2;
}
