#pragma once

#include <cstddef>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include <stdexcept>
#else
#include <filesystem>
#endif

namespace saldex::testutil {

// The threads of this process as the system lists them.
inline std::size_t threadCount() {
    std::size_t n = 0;
#ifdef _WIN32
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) throw std::runtime_error("no thread snapshot");
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snapshot, &t); more; more = Thread32Next(snapshot, &t))
        n += t.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
#else
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
#endif
    return n;
}

}  // namespace saldex::testutil
