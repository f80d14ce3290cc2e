// pohoda-standin: stands in for Pohoda.exe (copy or link it under that name).
//   Pohoda.exe /http list:xml FILE   writes the instance list of the fixture into FILE
//   Pohoda.exe /http start NAME      serves that instance's simulated mServer until it is stopped
// The fixture's "listing" makes the list fail ("fail"), hang ("hang") or write junk ("junk").
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "platform/signals.h"
#include "standin/mserver_standin.h"
#include "standin/pohoda_standin.h"

int main(int argc, char** argv) {
    using namespace saldex;
    const auto args = platform::startProgram(argc, argv);
    const auto self = platform::pathFromUtf8(args[0]);
    if (!self) {
        std::cerr << "Pohoda.exe: " << self.error().text() << "\n";
        return 2;
    }
    auto fixture = standin::loadPohodaFixture(*self);
    {
        // Every call is logged beside the program, so tests see what the agent asked for.
        std::ofstream log{self->parent_path() / "calls.log", std::ios::app};
        for (size_t i = 1; i < args.size(); ++i) log << (i > 1 ? " " : "") << args[i];
        log << "\n";
    }
    std::string cmd = args.size() >= 3 ? args[2] : "";
    if (args.size() != 4 || args[1] != "/http" || (cmd != "list:xml" && cmd != "start")) {
        std::cerr << "Neznámý příkaz. Použití: Pohoda.exe /http list:xml SOUBOR | /http start INSTANCE\n";
        return 2;
    }
    if (cmd == "list:xml") {
        std::string mode = fixture.value("listing", "ok");
        if (mode == "fail") {
            std::cerr << "Chyba: licence POHODA mServer není aktivní.\n";
            return 3;
        }
        if (mode == "hang") {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        auto file = platform::pathFromUtf8(args[3]);
        if (!file) {
            std::cerr << "Pohoda.exe: " << file.error().text() << "\n";
            return 4;
        }
        std::ofstream out(*file, std::ios::binary | std::ios::trunc);
        if (mode == "junk") {
            out << std::string("\x00\xff<instance>\x01 not xml", 22);
        } else {
            out << standin::listingDocument(fixture);
        }
        return out ? 0 : 4;
    }

    const std::string& name = args[3];
    for (const auto& in : fixture.value("instances", nlohmann::json::array())) {
        if (in.value("name", "") != name) continue;
        platform::blockTerminationSignals();
        // A slow mServer: POHODA's takes seconds to open its port after the start.
        std::this_thread::sleep_for(std::chrono::milliseconds(in.value("startDelayMs", 0)));
        standin::MserverStandin server(in);
        int port = static_cast<int>(in.value("port", int64_t{0}));
        if (server.start(port) < 0) {
            std::cerr << "mServer „" << name << "\" nelze spustit na portu " << port << "\n";
            return 5;
        }
        core::Signal stop = server.stopRequested();
        std::thread([stop] {
            platform::waitForTerminationSignal();
            stop.fire();
        }).detach();
        stop.wait(core::Context::background());
        server.stop();
        return 0;
    }
    std::cerr << "mServer „" << name << "\" neexistuje\n";
    return 1;
}
