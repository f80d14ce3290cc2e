#include "frp/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <mutex>

#include "log/log.h"

namespace saldex::frp {

namespace {
std::mutex writeMu;
}  // namespace

void logError(std::string_view text) {
    auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S} [E] {}\n", now, text);
    std::lock_guard lock(writeMu);
    // A whole line in one write, through the stream, which writes a Windows console as text
    // (platform::startProgram).
    std::cerr << line << std::flush;
    // The Windows agent has no console: the log file keeps the only trace of a failed tunnel.
    log::error("frp: " + std::string(text));
}

}  // namespace saldex::frp
