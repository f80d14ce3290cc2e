#include <windows.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "platform/environment.h"
#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/utf16_windows.h"

namespace saldex::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kOutputCap = 1 << 20;
constexpr DWORD kSliceMs = 50;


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
    return core::Error("program „" + pathToUtf8(program) + "\" nelze spustit: " +
                       errorText(std::error_code(static_cast<int>(err), std::system_category())));
}

// A job that ends every process in it when its last handle closes: the agent's exit
// takes a running listing and whatever it started along.
HANDLE killOnCloseJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Starts the program hidden, reading NUL and writing to out (NUL for nullptr). With a job
// the process joins it before it runs a single instruction. It inherits those handles and
// no other, by an explicit list: with plain inheritance it would also take every inheritable
// handle we hold, our own standard output among them, and an mServer that outlives us would
// keep the pipe of `out=$(saldex-cli.exe call startMserver …)` open until it ends.
bool spawn(const fs::path& program, const std::vector<std::string>& args, HANDLE out, HANDLE job,
           PROCESS_INFORMATION& pi, DWORD& err) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) {
        err = GetLastError();
        return false;
    }
    HANDLE inherited[] = {nul, out};
    const DWORD count = out ? 2 : 1;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        err = GetLastError();
        CloseHandle(nul);
        return false;
    }
    BOOL ok = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                        count * sizeof(HANDLE), nullptr, nullptr);
    if (ok) {
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
        si.StartupInfo.wShowWindow = SW_HIDE;
        si.StartupInfo.hStdInput = nul;
        si.StartupInfo.hStdOutput = out ? out : nul;
        si.StartupInfo.hStdError = out ? out : nul;
        si.lpAttributeList = attributes;
        std::wstring cmd = commandLine(program, args);
        std::wstring exe = program.wstring();
        DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      (job ? CREATE_SUSPENDED : 0);
        ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                            &si.StartupInfo, &pi);
    }
    err = ok ? 0 : GetLastError();
    DeleteProcThreadAttributeList(attributes);
    CloseHandle(nul);
    if (ok && job) {
        if (!AssignProcessToJobObject(job, pi.hProcess)) {
            err = GetLastError();
            TerminateProcess(pi.hProcess, 1);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            return false;
        }
        ResumeThread(pi.hThread);
    }
    return ok;
}

}  // namespace

RunOutput runCollect(const core::Context& ctx, const fs::path& program, const std::vector<std::string>& args) {
    if (auto e = ctx.err()) return RunOutput{"", *e};
    RunOutput out;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
        out.error = startError(program, GetLastError());
        return out;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE job = killOnCloseJob();
    if (job == nullptr) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        out.error = startError(program, GetLastError());
        return out;
    }
    PROCESS_INFORMATION pi{};
    DWORD err = 0;
    bool started = spawn(program, args, writeEnd, job, pi, err);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        CloseHandle(job);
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
            TerminateJobObject(job, 1);
            WaitForSingleObject(pi.hProcess, INFINITE);
            break;
        }
    }
    drain();
    CloseHandle(readEnd);
    CloseHandle(job);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (ended) {
        out.error = core::Error::wrap("program byl ukončen: ", *ended);
    } else if (code != 0) {
        out.error = core::Error("program skončil s kódem " + std::to_string(code));
    }
    return out;
}

namespace {

// The wait for a detached process's end, run by the system's thread pool rather than a
// thread of ours. The callback may run before RegisterWaitForSingleObject has returned
// its handle, hence the lock.
struct ExitWatch {
    ExitWatch(HANDLE p, core::Signal s) : process(p), exited(std::move(s)) {}

    std::mutex mu;
    HANDLE process;
    HANDLE wait = nullptr;
    core::Signal exited;

    static void CALLBACK onExit(void* self, BOOLEAN) {
        auto* w = static_cast<ExitWatch*>(self);
        {
            std::lock_guard lk(w->mu);
            UnregisterWait(w->wait);
        }
        CloseHandle(w->process);
        w->exited.fire();
        delete w;
    }
};

}  // namespace

core::Result<Started> startDetached(asio::io_context&, const fs::path& program, const std::vector<std::string>& args) {
    PROCESS_INFORMATION pi{};
    DWORD err = 0;
    if (!spawn(program, args, nullptr, nullptr, pi, err)) return core::fail(startError(program, err));
    CloseHandle(pi.hThread);
    Started st{static_cast<int64_t>(pi.dwProcessId), core::Signal()};
    auto* watch = new ExitWatch(pi.hProcess, st.exited);
    bool watched;
    {
        // Once unlocked, the watch belongs to its callback, which may already have run.
        std::lock_guard lk(watch->mu);
        watched = RegisterWaitForSingleObject(&watch->wait, pi.hProcess, ExitWatch::onExit, watch, INFINITE,
                                              WT_EXECUTEONLYONCE);
        if (!watched) err = GetLastError();
    }
    if (!watched) {
        // Without a watch nobody would ever learn of the end; the process runs on, unwatched.
        CloseHandle(pi.hProcess);
        delete watch;
        return core::fail(core::Error("konec programu „" + pathToUtf8(program) + "\" nelze sledovat: " + systemMessage(err)));
    }
    return st;
}

core::Result<fs::path> createTempFile(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::random_device rd;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        auto name = pathFromUtf8(prefix + std::to_string(rd()) + suffix);
        if (!name) return core::fail(name.error());
        fs::path p = dir / *name;
        HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return p;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return core::fail("soubor „" + pathToUtf8(p) + "\" nelze vytvořit: " + systemMessage(GetLastError()));
        }
    }
    return core::fail("open " + pathToUtf8(dir) + "\\" + prefix + "*" + suffix + ": příliš mnoho pokusů");
}

}  // namespace saldex::platform
