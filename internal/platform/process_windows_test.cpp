// asio brings winsock2.h, which must come before windows.h.
#include <asio/io_context.hpp>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stdin_reader.h"
#include "platform/utf16_windows.h"
#include "testutil/eventually.h"
#include "testutil/temp_dir.h"

namespace saldex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Context;

const fs::path kEcho = SALDEX_ECHO_ARGS;
// Windows watches a detached process without it; the call takes one all the same.
asio::io_context io;

// Arguments that the command line must carry through its quoting unchanged.
TEST(RunCollectWindows, ArgumentsArriveAsTheyWereGiven) {
    const std::vector<std::string> args = {
        "plain",
        "two words",
        "",
        "tab\there",
        R"(a"b)",
        R"(\"quoted\")",
        R"(C:\Program Files\STORMWARE\)",
        R"(ends with two\\)",
        R"(back\\\"slashes)",
        R"(\\server\share)",
        "\"",
        "semi;colon & pipe | caret ^ percent %PATH%",
        "POHODA Účto",
        "Účetnictví 2025 – čřžýáíé",
    };
    auto r = runCollect(Context::background(), kEcho, args);
    ASSERT_FALSE(r.error) << r.error->text();
    // Through a pipe the child's standard output is UTF-8 with "\n" line ends.
    std::string want;
    for (const auto& a : args) want += a + "\n";
    EXPECT_EQ(r.output, want);
}

TEST(RunCollectWindows, ProgramInACzechFolderStartsAndErrorOutputIsCollected) {
    testutil::TempDir tmp;
    fs::path dir = tmp / "POHODA Účto";
    fs::create_directories(dir);
    fs::copy_file(kEcho, dir / "Pohoda.exe");
    auto r = runCollect(Context::background(), dir / "Pohoda.exe", {"--stderr", "Chyba: licence není aktivní."});
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.output, "Chyba: licence není aktivní.\n");
}

TEST(RunCollectWindows, MissingProgramNamesItsPath) {
    auto r = runCollect(Context::background(), pathFromUtf8("C:\\Účetnictví\\chybí\\Pohoda.exe").value(), {});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "program „C:\\Účetnictví\\chybí\\Pohoda.exe\" nelze spustit: soubor nebo složka neexistuje");
}

bool processEnded(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return true;
    bool ended = WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

DWORD waitForPidFile(const fs::path& file) {
    DWORD pid = 0;
    return testutil::eventually([&] { return std::ifstream(file) >> pid && pid != 0; }, 30s) ? pid : 0;
}

// The program and what it started end with the context, not only the program itself.
TEST(RunCollectWindows, EndedContextEndsTheProgramAndItsChildren) {
    testutil::TempDir tmp;
    fs::path pidFile = tmp / "held";
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([&] {
        waitForPidFile(pathFromUtf8(pathToUtf8(pidFile) + ".child").value());
        ctx.cancel();
    });
    auto r = runCollect(ctx, kEcho, {"--hold-with-child", pathToUtf8(pidFile)});
    canceller.join();
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(core::ErrorKind::Cancelled)) << r.error->text();
    DWORD child = waitForPidFile(pidFile);
    DWORD grandchild = waitForPidFile(pathFromUtf8(pathToUtf8(pidFile) + ".child").value());
    ASSERT_NE(child, 0u);
    ASSERT_NE(grandchild, 0u);
    EXPECT_TRUE(processEnded(child));
    EXPECT_TRUE(processEnded(grandchild));
}

TEST(StartDetachedWindows, ExitSignalFiresWhenTheProcessEnds) {
    auto quick = startDetached(io, kEcho, {"x"});
    ASSERT_TRUE(quick) << quick.error().text();
    EXPECT_TRUE(quick->exited.wait(Context::withTimeout(Context::background(), 30s)));

    testutil::TempDir tmp;
    auto held = startDetached(io, kEcho, {"--hold", pathToUtf8(tmp / "held")});
    ASSERT_TRUE(held) << held.error().text();
    ASSERT_EQ(waitForPidFile(tmp / "held"), static_cast<DWORD>(held->pid));
    EXPECT_FALSE(held->exited.fired());
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(held->pid));
    ASSERT_NE(h, nullptr);
    TerminateProcess(h, 1);
    CloseHandle(h);
    EXPECT_TRUE(held->exited.wait(Context::withTimeout(Context::background(), 30s)));
}

// A detached program (an mServer outlives the call that started it) holds none of our
// handles: the pipe of `out=$(saldex-cli.exe call startMserver …)`, inheritable as a
// caller's standard output is, ends as soon as we close our write end, although the program
// still runs.
TEST(StartDetachedWindows, TheProgramHoldsNoneOfOurHandles) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
    testutil::TempDir tmp;
    auto held = startDetached(io, kEcho, {"--hold", pathToUtf8(tmp / "held")});
    ASSERT_TRUE(held) << held.error().text();
    ASSERT_EQ(waitForPidFile(tmp / "held"), static_cast<DWORD>(held->pid));
    CloseHandle(writeEnd);
    DWORD avail = 0;
    // The end shows at once; a few tries allow for a loaded machine.
    bool ended = testutil::eventually(
        [&] {
            return !PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
        },
        5s);
    EXPECT_TRUE(ended) << "the started program holds the pipe's write end";
    EXPECT_FALSE(held->exited.fired());
    CloseHandle(readEnd);
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(held->pid));
    ASSERT_NE(h, nullptr);
    TerminateProcess(h, 1);
    CloseHandle(h);
    EXPECT_TRUE(held->exited.wait(Context::withTimeout(Context::background(), 30s)));
}

TEST(StartDetachedWindows, MissingProgramFails) {
    auto st = startDetached(io, "C:\\nonexistent\\Pohoda.exe", {"/http", "start", "x"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "program „C:\\nonexistent\\Pohoda.exe\" nelze spustit: soubor nebo složka neexistuje");
}

// Standard output that is a console gets UTF-16: UTF-8 bytes written to it would be read in
// its code page (OEM 852 for Czech) and show "PouÅ¾itÃ­". Wine gives a program a console
// only under a pseudo-terminal, so these run there alone:
//   script -qc "wine platform_test.exe --gtest_filter='ConsoleWindows.*'" /dev/null
TEST(ConsoleWindows, CzechWrittenToAConsoleShowsAsWritten) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) GTEST_SKIP() << "standard output is no console";
    startProgram(0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO at{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &at));
    // "ž" cut between two writes.
    std::cout << "Pou\xC5" << std::flush << "\xBEití: čř" << std::flush;
    const std::wstring want = L"Použití: čř";
    std::wstring shown(want.size(), L'\0');
    DWORD n = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(out, shown.data(), static_cast<DWORD>(shown.size()), at.dwCursorPosition, &n));
    std::cout << "\n";
    shown.resize(n);
    EXPECT_EQ(narrow(shown), narrow(want));
}

// Typed on a console, Czech arrives as UTF-8 with "\n" ending the line (ReadFile would give
// the console's code page); a line that starts with Ctrl+Z ends the input.
TEST(ConsoleWindows, CzechTypedOnAConsoleArrivesAsUtf8) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) GTEST_SKIP() << "standard input is no console";
    auto type = [in](std::wstring_view text) {
        std::vector<INPUT_RECORD> keys;
        for (wchar_t c : text) {
            for (BOOL down : {TRUE, FALSE}) {
                INPUT_RECORD r{};
                r.EventType = KEY_EVENT;
                r.Event.KeyEvent.bKeyDown = down;
                r.Event.KeyEvent.wRepeatCount = 1;
                r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
                r.Event.KeyEvent.uChar.UnicodeChar = c;
                keys.push_back(r);
            }
        }
        DWORD written = 0;
        return WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &written) &&
               written == keys.size();
    };
    FlushConsoleInputBuffer(in);
    ASSERT_TRUE(type(L"{\"id\":1,\"args\":[\"Stavby Čížek 2024\"]}\r"));
    StdinReader reader;
    auto line = reader.read();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"id\":1,\"args\":[\"Stavby Čížek 2024\"]}\n");
    ASSERT_TRUE(type(L"\x1A\r"));
    EXPECT_EQ(reader.read(), std::nullopt);
}

TEST(EnvironmentWindows, CzechValuesRoundTrip) {
    setEnv("SALDEX_TEST_ČESKY", "C:\\Účetnictví\\POHODA Účto");
    EXPECT_EQ(getEnv("SALDEX_TEST_ČESKY"), "C:\\Účetnictví\\POHODA Účto");
    setEnv("SALDEX_TEST_ČESKY", std::nullopt);
    EXPECT_EQ(getEnv("SALDEX_TEST_ČESKY"), std::nullopt);
}

TEST(PathsWindows, SystemFolders) {
    auto config = userConfigDir();
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_TRUE(config->is_absolute());
    EXPECT_EQ(config->filename(), "Roaming");
    EXPECT_TRUE(fs::is_directory(tempDir()));
    auto self = executablePath();
    ASSERT_TRUE(self) << self.error().text();
    EXPECT_EQ(self->filename(), "platform_test.exe");
}

TEST(OpenURLWindows, OnlyWebAddressesAreHandedToTheShell) {
    asio::io_context io;  // not needed on Windows
    for (const char* url : {"file:///C:/Windows/win.ini", "C:\\Windows\\system32\\calc.exe", "mailto:a@b.cz", "",
                            "httpx://saldex.cz", "javascript:alert(1)"}) {
        auto r = openUrl(io, url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().text(), std::string("Adresu „") + url + "\" nelze otevřít v prohlížeči: není to webová adresa");
    }
}

// A killed write leaves "NAME.tmp" beside the file; only that, and only a regular file, goes.
TEST(FilesWindows, LeftoverOfAnInterruptedWriteGoesAndNothingElse) {
    testutil::TempDir tmp;
    const fs::path state = tmp / "Účetnictví" / "state.json";
    ASSERT_TRUE(writeFileOwnerOnly(state, "{}"));
    std::ofstream(tmp / "Účetnictví" / "state.json.tmp") << "{\"activeTunnels\": [1";
    std::ofstream(tmp / "Účetnictví" / "other.json.tmp") << "{}";
    removeWriteLeftovers(state);
    EXPECT_FALSE(fs::exists(tmp / "Účetnictví" / "state.json.tmp"));
    EXPECT_TRUE(fs::exists(tmp / "Účetnictví" / "other.json.tmp"));
    EXPECT_EQ(readRegularFile(state, 16).value_or(""), "{}");

    fs::create_directory(tmp / "Účetnictví" / "state.json.tmp");
    removeWriteLeftovers(state);
    EXPECT_TRUE(fs::is_directory(tmp / "Účetnictví" / "state.json.tmp"));
}

// A Windows name may hold a UTF-16 unit that no text can (an unpaired surrogate); naming it
// must not throw as the path's own conversion does.
TEST(PathsWindows, NameThatNoTextHoldsIsShownWithAReplacement) {
    fs::path odd(std::wstring(L"C:\\Účetnictví\\x") + wchar_t(0xD800) + L"y");
    EXPECT_EQ(pathToUtf8(odd), "C:\\Účetnictví\\x\xEF\xBF\xBDy");
}

TEST(PathsWindows, Utf8PathsKeepCzechNames) {
    testutil::TempDir tmp;
    fs::path dir = tmp / "Účetnictví";
    fs::create_directories(dir);
    EXPECT_TRUE(fs::is_directory(pathFromUtf8(pathToUtf8(tmp.path()) + "\\Účetnictví").value()));
    EXPECT_TRUE(pathToUtf8(dir).ends_with("\\Účetnictví"));
    auto file = createTempFile(dir, "pohoda-mservers-", ".xml");
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_TRUE(pathToUtf8(*file).starts_with(pathToUtf8(dir) + "\\pohoda-mservers-"));
}

}  // namespace
}  // namespace saldex::platform
