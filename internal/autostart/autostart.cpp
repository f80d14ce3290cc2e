/*
 * Derives the agent's path by replacing the running executable's file name; whether that file
 * exists is not checked, and a failed lookup is passed on with a Czech prefix.
 */
#include "autostart/autostart.h"

#include "platform/paths.h"

namespace saldex::autostart {

namespace {
#ifdef _WIN32
constexpr const char* kAgentFile = "saldex-agent.exe";
#else
constexpr const char* kAgentFile = "saldex-agent";
#endif
}  // namespace

core::Result<std::filesystem::path> agentProgram() {
    auto self = platform::executablePath();
    if (!self) return core::fail(core::Error::wrap("Nelze zjistit cestu k programu agenta: ", self.error()));
    return self->parent_path() / kAgentFile;
}

}  // namespace saldex::autostart
