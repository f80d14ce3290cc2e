#pragma once

#include <cstddef>
#include <filesystem>

namespace saldex::testutil {

// The threads of this process as the kernel lists them (Linux).
inline std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace saldex::testutil
