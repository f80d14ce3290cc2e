#include <windows.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "bridge/lifecycle.h"
#include "shell/desktop.h"
#include "shell/win_shell_windows.h"

namespace saldex::shell {

namespace {

// The running agent's tray window; a launch can come before the first one has made it.
HWND findAgent(std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        if (HWND tray = FindWindowW(kTrayClass, nullptr)) return tray;
        if (std::chrono::steady_clock::now() >= until) return nullptr;
    }
}

// Hands this process's command line to the agent's window, as it came (UTF-16 with its NUL).
bool sendCommandLine(HWND tray) {
    const wchar_t* commandLine = GetCommandLineW();
    COPYDATASTRUCT data{};
    data.dwData = kCommandLineData;
    data.cbData = static_cast<DWORD>((wcslen(commandLine) + 1) * sizeof(wchar_t));
    data.lpData = const_cast<wchar_t*>(commandLine);
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(tray, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &result) != 0 &&
           result == TRUE;
}

bool agentMutexExists() {
    HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, kInstanceMutex);
    if (m) {
        CloseHandle(m);
        return true;
    }
    return GetLastError() == ERROR_ACCESS_DENIED;
}

int quitRunningAgent() {
    if (!agentMutexExists()) return 0;
    HWND tray = findAgent(std::chrono::seconds(5));
    if (!tray) {
        // It was ending meanwhile, or it hangs before its window exists.
        if (!agentMutexExists()) return 0;
        std::cerr << "saldex-agent: běžící Saldex Agent neodpovídá; ukončete ho ve Správci úloh.\n";
        return 1;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(tray, &pid);
    // Opened before asking, so that the wait is for that very process.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    bool asked = sendCommandLine(tray);
    DWORD waited = process ? WaitForSingleObject(process, 60'000) : WAIT_FAILED;
    if (process) CloseHandle(process);
    if (waited == WAIT_OBJECT_0) return 0;
    // Without a handle to wait on, its window's going says the same.
    if (!process && asked) {
        for (int i = 0; i < 600 && IsWindow(tray); ++i) Sleep(100);
        if (!IsWindow(tray)) return 0;
    }
    std::cerr << "saldex-agent: běžící Saldex Agent se do 60 s neukončil; ukončete ho ve Správci úloh.\n";
    return 1;
}

}  // namespace

std::optional<int> handOverToRunningAgent(bool quit) {
    if (quit) return quitRunningAgent();
    // Held until the process ends; the first launch of this session keeps it.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kInstanceMutex);
    DWORD err = GetLastError();
    if (mutex && err != ERROR_ALREADY_EXISTS) return std::nullopt;
    if (!mutex && err != ERROR_ACCESS_DENIED) return std::nullopt;  // no lock to be had: run all the same
    if (HWND tray = findAgent(std::chrono::seconds(5))) {
        DWORD pid = 0;
        GetWindowThreadProcessId(tray, &pid);
        // The running agent may bring its window to the front: the user launched us.
        AllowSetForegroundWindow(pid);
        sendCommandLine(tray);
    }
    return 0;
}

core::Result<int> runDesktop(std::shared_ptr<app::Service> service, Options options) {
    auto shell = std::make_shared<WinShell>(service, options);
    service->setShell(shell);
    auto status = shell->run([service] { bridge::startUp(*service, bridge::Autostart::Ensure); });
    // The shell holds the Service and the Service its shell: part them, so that the Service
    // ends (and joins its threads) with the caller's last reference.
    service->setShell(std::make_shared<app::SilentShell>());
    return status;
}

}  // namespace saldex::shell
