// MirelAgent: the agent program. Runs the application until its main
// dialog ends (the monitor's quit request, code 8 of the channel message,
// or SIGTERM/SIGINT, which end the dialog as the quit request does).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "agent/agent_app.h"
#include "agent/ivr/ivr_manager.h"
#include "agent/recorder/call_recorder.h"
#include "agent/softphone_clients.h"
#include "common/log.h"
#include "platform/desktop/window.h"

namespace {

CMirelAgentApp* g_app = nullptr;

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: MirelAgent\n"
                 "  takes no arguments; the registry store and the pipe folder are named by\n"
                 "  MIREL_REGISTRY and MIREL_PIPE_DIR\n");
    return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    if (argc > 1) return Usage(stderr);
    LogModuleName = "MirelAgent";
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    SetSoftphoneClientFactory(&CreateBuiltInSoftphoneClient);
    SetIvrManagerFactory(&IvrManager::Create);
    SetCallRecorderFactory(&CCallRecorder::Create);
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
