#include <signal.h>
#include <unistd.h>

#include "platform/signals.h"

namespace saldex::platform {

namespace {
sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void blockTerminationSignals() {
    sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForTerminationSignal() {
    sigset_t set = terminationSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
}

// To the process, not this thread: the signal is blocked here and waits for sigwait.
void requestTermination() { kill(getpid(), SIGTERM); }

}  // namespace saldex::platform
