#include "common/stop_signals.h"

#include <chrono>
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
        MirelAppManager* manager = MirelAppManager::GetInstance();
        // The window comes early in the program's start; a signal before it
        // would otherwise be lost and the program run on.
        while (manager->GetHiddenWindow() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PostMessageA(manager->GetHiddenWindow(), manager->GetChannelMessage(), 0,
                     APM_MIREL_QUITAPP);
    }).detach();
}
