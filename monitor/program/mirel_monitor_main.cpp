// MirelMonitor: the monitor program. Runs the application until the user
// chooses Exit in the tray menu, or SIGTERM/SIGINT (which end it as Exit
// does: the agent is stopped on the way out; a second one ends it at once).
//
// Its command line is searched for -cfg, -cfw, -rec and -reload anywhere;
// a word that holds none of them is named on standard error and changes
// nothing. It refuses a registry without the adapter's settings and a pipe
// folder it cannot use, and says once when no vadov serves the pipe folder
// yet (it connects when one does). With a monitor running already it hands
// that one its request and says so.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/app_manager.h"
#include "common/log.h"
#include "common/registry.h"
#include "common/start_checks.h"
#include "common/stop_signals.h"
#include "monitor/monitor_app.h"
#include "platform/win32/pipe_path.h"

namespace {

int Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: MirelMonitor [-cfg] [-cfw] [-rec] [-reload]\n"
                 "  -cfg, -cfw, -rec  the pages Configure shows at first (General, Call\n"
                 "                    handling, Call recorder; all three without any)\n"
                 "  -reload           with a monitor running: it restarts the agent; this\n"
                 "                    one exits at once\n"
                 "  Each is found anywhere in the command line (--rec holds -rec); a word\n"
                 "  that holds none of them is named on standard error and ignored.\n"
                 "  The registry store and the pipe folder are named by MIREL_REGISTRY and\n"
                 "  MIREL_PIPE_DIR. The monitor lives in the tray; mirel-monitor-cli works it.\n"
                 "  It starts the agent (MirelAgent) from the registry's\n"
                 "  SoftwareInstallationFolder and ApplicationName.\n"
                 "  Its log (and the agent's) is off unless the registry key\n"
                 "  HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel says where: DebugType 2 on\n"
                 "  standard error, 3 into the file named by DebugFile.\n");
    return out == stdout ? 0 : 2;
}

// Whether a word of the command line holds one of the texts searched for.
bool HoldsAText(const char* word) {
    for (const char* text : {"-cfg", "-cfw", "-rec", "-reload"}) {
        if (std::strstr(word, text) != nullptr) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command_line;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) return Usage(stdout);
        command_line += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    // Taken from here on: a signal while the program starts ends it cleanly
    // (one that comes as soon as a word is named, too).
    QuitOnStopSignals();
    for (int i = 1; i < argc; ++i) {
        if (!HoldsAText(argv[i]))
            std::fprintf(stderr,
                         "MirelMonitor: %s holds none of -cfg, -cfw, -rec, -reload: ignored\n",
                         argv[i]);
    }
    if (!mirel::ReportStartProblems("MirelMonitor")) return 1;
    LogModuleName = "MirelMonitor";
    RegistrySayProblemsAs("MirelMonitor");
    CMirelMonitorApp app;
    app.InitInstance(command_line);
    if (app.HandedOver() != 0) {
        std::string desktop;
        DWORD error = ERROR_SUCCESS;
        mirel::win32::DesktopDirectory(&desktop, &error);
        std::fprintf(
            stderr,
            "MirelMonitor: a monitor runs already on the desktop in %s: it was asked "
            "to %s; this one ends\n",
            desktop.c_str(),
            app.HandedOver() == MonitorNotifyReload ? "restart the agent" : "come to the front");
    }
    return app.ExitInstance();
}
