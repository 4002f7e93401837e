// MirelMonitor: the monitor program. Runs the application until the user
// chooses Exit in the tray menu, or SIGTERM/SIGINT (which end it as Exit
// does: the agent is stopped on the way out).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/app_manager.h"
#include "common/log.h"
#include "monitor/monitor_app.h"
#include "platform/desktop/window.h"

namespace {

int Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: MirelMonitor [-cfg] [-cfw] [-rec] [-reload]\n"
                 "  -cfg, -cfw, -rec  the pages Configure shows at first (General, Call\n"
                 "                    handling, Call recorder; all three without any)\n"
                 "  -reload           with a monitor running: it restarts the agent; this\n"
                 "                    one exits at once\n"
                 "  The registry store and the pipe folder are named by MIREL_REGISTRY and\n"
                 "  MIREL_PIPE_DIR. The monitor lives in the tray; mirel-monitor-cli works it.\n");
    return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command_line;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return Usage(stdout);
        }
        if (argv[i][0] == '-' && argv[i][1] == '-') {
            std::fprintf(stderr, "MirelMonitor: unknown option %s\n", argv[i]);
            return Usage(stderr);
        }
        command_line += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    LogModuleName = "MirelMonitor";
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        MirelAppManager* manager = MirelAppManager::GetInstance();
        if (manager->GetHiddenWindow() != 0) {
            PostMessageA(manager->GetHiddenWindow(), manager->GetChannelMessage(), 0,
                         APM_MIREL_QUITAPP);
        }
    }).detach();
    CMirelMonitorApp app;
    app.InitInstance(command_line);
    return app.ExitInstance();
}
