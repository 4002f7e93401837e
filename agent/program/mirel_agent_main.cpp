// MirelAgent: the agent program. Runs the application until its main
// dialog ends (the monitor's quit request, code 8 of the channel message,
// or SIGTERM/SIGINT, which end the dialog as the quit request does).
#include <signal.h>

#include <thread>

#include "agent/agent_app.h"
#include "common/log.h"
#include "platform/desktop/window.h"

namespace {

CMirelAgentApp* g_app = nullptr;

}  // namespace

int main() {
    LogModuleName = "MirelAgent";
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    CMirelAgentApp app;
    g_app = &app;
    // A signal asks the program to quit through its own application
    // manager window, so the clean-up runs on the main thread.
    std::thread([signals] {
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        MirelAppManager* manager = MirelAppManager::GetInstance();
        if (manager->GetHiddenWindow() != 0)
            PostMessageA(manager->GetHiddenWindow(), manager->GetChannelMessage(), 0,
                         APM_MIREL_QUITAPP);
    }).detach();
    const int code = app.InitInstance();
    g_app = nullptr;
    return code;
}
