#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <thread>

#include "config/config.h"
#include "platform/utf16_windows.h"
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

// Notepad's "ANSI" is the system's code page, Windows-1250 for a Czech user: a line that is
// not UTF-8 is read in it (such a .env once ended the agent), a UTF-8 line of the same file
// stays as it is.
TEST(DotEnv, LineThatIsNotUtf8IsReadInTheAnsiCodePage) {
    testutil::TempDir dir;
    const std::string ansi = "C:\\\xDA\xE8" "etnictv\xED\\Pohoda.exe";
    std::ofstream(dir / ".env", std::ios::binary)
        << "POHODA_EXE=" << ansi << "\r\nSALDEX_URL=https://účto.example\r\n";
    std::vector<std::string> problems;
    auto m = loadDotEnv({dir / ".env"}, &problems);
    std::wstring wide(ansi.size(), L'\0');
    wide.resize(static_cast<size_t>(
        MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), static_cast<int>(wide.size()))));
    EXPECT_EQ(m.at("POHODA_EXE"), platform::narrow(wide)) << "code page " << GetACP();
    if (GetACP() == 1250) {
        EXPECT_EQ(m.at("POHODA_EXE"), "C:\\Účetnictví\\Pohoda.exe");
    }
    EXPECT_EQ(m.at("SALDEX_URL"), "https://účto.example");
    EXPECT_TRUE(problems.empty()) << problems.front();
}

}  // namespace
}  // namespace saldex::config
