#include "common/stop_signals.h"

#include <thread>

#include "common/app_manager.h"
#include "platform/desktop/window.h"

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
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        // The window comes early in the program's start, made by the main
        // thread; a signal before it would otherwise be lost and the program
        // run on.
        UINT channel = 0;
        const HWND window = MirelAppManager::WaitForHiddenWindow(&channel);
        PostMessageA(window, channel, 0, APM_MIREL_QUITAPP);
    }).detach();
}
