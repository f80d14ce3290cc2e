#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/signals.h"

namespace saldex::platform {

namespace {
std::mutex mu;
std::condition_variable cv;
bool asked = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
    requestTermination();
    // The console's close, the logoff and the shutdown end the process as soon as the
    // handler returns; holding this thread gives the shutdown its time (the system
    // allows a few seconds) until main returns and ends the process itself.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}
}  // namespace

void requestTermination() {
    {
        std::lock_guard lk(mu);
        asked = true;
    }
    cv.notify_all();
}

void blockTerminationSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void waitForTerminationSignal() {
    std::unique_lock lk(mu);
    cv.wait(lk, [] { return asked; });
}

}  // namespace saldex::platform
