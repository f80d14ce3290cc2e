#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/signals.h"

namespace saldex::platform {

namespace {
std::mutex mu;
std::condition_variable cv;
bool asked = false;

BOOL WINAPI onConsoleEvent(DWORD) {
    requestTermination();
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
