/*
 * Hands SIGTERM and SIGINT to one detached thread that waits for them with sigwait: the first
 * posts a quit request, the second ends the process by the signal's own default action. Both must
 * be blocked before other threads start, since a new thread inherits the mask of the one that
 * makes it.
 */
#include "common/stop_signals.h"

#include <unistd.h>

#include <thread>

#include "common/app_manager.h"

namespace {

// The signal's own default: the program ends by it (a shell sees 128 + the
// signal, as without this thread).
[[noreturn]] void EndAsTheSignalDoes(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    // The calling thread has the signal blocked, so without this raise would only leave it
    // pending.
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

int NextSignal(const sigset_t& signals) {
    int signal_number = 0;
    while (sigwait(&signals, &signal_number) != 0) {
    }
    return signal_number;
}

}  // namespace

sigset_t BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void QuitOnStopSignals() {
    const sigset_t signals = BlockStopSignals();
    std::thread([signals] {
        NextSignal(signals);
        MirelAppManager::PostQuitRequest();
        EndAsTheSignalDoes(NextSignal(signals));
    }).detach();
}
