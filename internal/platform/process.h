#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"

namespace asio {
class io_context;
}

namespace saldex::platform {

// Child processes are always started from an argument vector, never through a
// shell, so no argument can smuggle in a command. They inherit the environment
// and the working directory, read nothing (null input) and get no window.

struct RunOutput {
    std::string output;  // standard output and standard error together
    // Set when the program could not be started, exited with a status other
    // than 0 or was terminated ("program skončil s kódem 3", …).
    std::optional<core::Error> error;
};

// Runs the program to its end, collecting its output (the first MiB). When the
// context ends first, the program and its process group are killed.
RunOutput runCollect(const core::Context& ctx, const std::filesystem::path& program,
                     const std::vector<std::string>& args);

struct Started {
    int64_t pid = 0;
    core::Signal exited;  // fires once the process has ended, for whatever reason
};

// Starts the program on its own, without collecting its output; it outlives us. Its end is
// watched without a thread of our own: a pidfd on io (Linux), the system's thread pool
// (Windows, where io is not needed).
core::Result<Started> startDetached(asio::io_context& io, const std::filesystem::path& program,
                                    const std::vector<std::string>& args);

// Creates a new empty file named prefix + random + suffix in dir, owner-only.
core::Result<std::filesystem::path> createTempFile(const std::filesystem::path& dir, const std::string& prefix,
                                                   const std::string& suffix);

}  // namespace saldex::platform
