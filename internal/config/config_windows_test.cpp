#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <thread>

#include "config/config.h"
#include "testutil/temp_dir.h"

namespace saldex::config {
namespace {

// Only regular files are read: a pipe named in place of .env would hold the start
// until its other end writes; a folder cannot be read. The next file still counts.
TEST(DotEnv, OnlyRegularFilesAreRead) {
    testutil::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    std::ofstream(dir / "real", std::ios::binary) << "A=1\n";
    // The pipe's server hands a line to whoever opens it: read, it would add B.
    const std::wstring pipe = L"\\\\.\\pipe\\saldex-dotenv-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                     nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread writer([server] {
        if (ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            DWORD written = 0;
            WriteFile(server, "B=2\n", 4, &written, nullptr);
            // Once the line is taken, the reader sees the pipe end instead of waiting for more.
            FlushFileBuffers(server);
            DisconnectNamedPipe(server);
        }
    });
    auto m = loadDotEnv({std::filesystem::path(pipe), dir / "folder", dir / "real"});
    // Had nobody opened the pipe, the writer would still wait for a client.
    HANDLE client = CreateFileW(pipe.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    writer.join();
    CloseHandle(server);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"A", "1"}}));
}

}  // namespace
}  // namespace saldex::config
