// The child of the Windows process tests: prints the arguments it received, one per line
// (program name left out), as UTF-8. "--stderr TEXT" writes TEXT to standard error
// instead; "--hold PIDFILE" writes its process id to PIDFILE and waits to be ended;
// "--hold-with-child PIDFILE" starts a copy of itself with --hold on a second file first,
// so that a process the listing never knew of is running too.
// asio brings winsock2.h, which must come before windows.h.
#include <asio/io_context.hpp>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/environment.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    using namespace saldex;
    const auto args = platform::startProgram(argc, argv);
    if (args.size() == 3 && args[1] == "--stderr") {
        std::fprintf(stderr, "%s\n", args[2].c_str());
        return 0;
    }
    if (args.size() == 3 && (args[1] == "--hold" || args[1] == "--hold-with-child")) {
        if (args[1] == "--hold-with-child") {
            asio::io_context io;
            auto child = platform::startDetached(io, platform::pathFromUtf8(args[0]).value(), {"--hold", args[2] + ".child"});
            if (!child) return 3;
        }
        std::ofstream(platform::pathFromUtf8(args[2]).value()) << GetCurrentProcessId();
        Sleep(INFINITE);
    }
    for (size_t i = 1; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    return 0;
}
