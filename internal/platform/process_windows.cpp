#include <windows.h>

#include <algorithm>
#include <random>
#include <thread>

#include "platform/process.h"
#include "platform/utf16_windows.h"

namespace saldex::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kOutputCap = 1 << 20;
constexpr DWORD kSliceMs = 50;


std::string systemMessage(DWORD err) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    if (n > 0 && buf) {
        int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        out.assign(static_cast<size_t>(len), '\0');
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    }
    if (buf) LocalFree(buf);
    return out.empty() ? "error " + std::to_string(err) : out;
}

// One argument quoted by the rules that CommandLineToArgvW and the C runtime undo.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            cmd.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            cmd.append(slashes * 2 + 1, L'\\');
        } else {
            cmd.append(slashes, L'\\');
        }
        cmd += arg[i];
    }
    cmd += L'"';
}

std::wstring commandLine(const fs::path& program, const std::vector<std::string>& args) {
    std::wstring cmd;
    appendQuoted(cmd, program.wstring());
    for (const auto& a : args) {
        cmd += L' ';
        appendQuoted(cmd, widen(a));
    }
    return cmd;
}

core::Error startError(const fs::path& program, DWORD err) {
    return core::Error("exec " + program.string() + ": " + systemMessage(err));
}

// Starts the program hidden; out is the handle for its output or nullptr for none.
bool spawn(const fs::path& program, const std::vector<std::string>& args, HANDLE out, PROCESS_INFORMATION& pi,
           DWORD& err) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.wShowWindow = SW_HIDE;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    si.hStdInput = nul;
    si.hStdOutput = out ? out : nul;
    si.hStdError = out ? out : nul;
    std::wstring cmd = commandLine(program, args);
    std::wstring exe = program.wstring();
    BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                             &pi);
    err = ok ? 0 : GetLastError();
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    return ok;
}

}  // namespace

RunOutput runCollect(const core::Context& ctx, const fs::path& program, const std::vector<std::string>& args) {
    RunOutput out;
    if (auto e = ctx.err()) {
        out.error = *e;
        return out;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
        out.error = startError(program, GetLastError());
        return out;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION pi{};
    DWORD err = 0;
    bool started = spawn(program, args, writeEnd, pi, err);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        out.error = startError(program, err);
        return out;
    }
    CloseHandle(pi.hThread);

    // Drain what has arrived in slices, watching the context; a grandchild that
    // keeps the pipe open must not hold us after the program has ended.
    auto drain = [&] {
        char buf[16384];
        DWORD avail = 0, got = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
               ReadFile(readEnd, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) && got > 0) {
            if (out.output.size() < kOutputCap) {
                out.output.append(buf, std::min<size_t>(got, kOutputCap - out.output.size()));
            }
        }
    };
    std::optional<core::Error> ended;
    while (WaitForSingleObject(pi.hProcess, kSliceMs) == WAIT_TIMEOUT) {
        drain();
        if (ctx.done()) {
            ended = ctx.err();
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, INFINITE);
            break;
        }
    }
    drain();
    CloseHandle(readEnd);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (ended) {
        out.error = core::Error("exit status 1 (terminated)", ended->kind());
    } else if (code != 0) {
        out.error = core::Error("exit status " + std::to_string(code));
    }
    return out;
}

core::Result<Started> startDetached(const fs::path& program, const std::vector<std::string>& args) {
    PROCESS_INFORMATION pi{};
    DWORD err = 0;
    if (!spawn(program, args, nullptr, pi, err)) return std::unexpected(startError(program, err));
    CloseHandle(pi.hThread);
    Started st{static_cast<int64_t>(pi.dwProcessId), core::Signal()};
    std::thread([h = pi.hProcess, exited = st.exited] {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
        exited.fire();
    }).detach();
    return st;
}

core::Result<fs::path> createTempFile(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::random_device rd;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        fs::path p = dir / (prefix + std::to_string(rd()) + suffix);
        HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return p;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return core::fail("open " + p.string() + ": " + systemMessage(GetLastError()));
        }
    }
    return core::fail("open " + (dir / (prefix + "*" + suffix)).string() + ": příliš mnoho pokusů");
}

}  // namespace saldex::platform
