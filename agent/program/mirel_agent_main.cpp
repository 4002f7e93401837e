// MirelAgent: the agent program. Runs the application until its main
// dialog ends (the monitor's quit request, code 8 of the channel message,
// or SIGTERM/SIGINT, which end the dialog as the quit request does; a
// second one ends the program at once).
//
// It refuses to start on a registry without the adapter's settings, and says
// once when no vadov serves the pipe folder yet (it connects when one does).
// With an agent running already it says so and ends.
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/agent_app.h"
#include "agent/ivr/ivr_manager.h"
#include "agent/recorder/call_recorder.h"
#include "agent/softphone_clients.h"
#include "common/app_manager.h"
#include "common/log.h"
#include "common/registry.h"
#include "common/start_checks.h"
#include "common/stop_signals.h"
#include "platform/win32/pipe_path.h"

namespace {

CMirelAgentApp* g_app = nullptr;

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: MirelAgent\n"
                 "  The agent: joins the chosen softphone to the adapter, runs the IVR, the\n"
                 "  answering machine and the call recorder. The monitor starts it.\n"
                 "  Takes no arguments; the registry and the pipe folder are named by\n"
                 "  MIREL_REGISTRY and MIREL_PIPE_DIR (as for vadov).\n"
                 "  Its log (and the monitor's) is off unless the registry key\n"
                 "  HKEY_LOCAL_MACHINE\\Software\\Quarnel\\Ostrel says where: DebugType 2 on\n"
                 "  standard error, 3 into the file named by DebugFile.\n");
    return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    if (argc > 1) {
        std::fprintf(stderr, "MirelAgent: unexpected word %s (it takes no arguments)\n", argv[1]);
        return Usage(stderr);
    }
    // Taken from here on: a signal while the program starts ends it cleanly.
    QuitOnStopSignals();
    if (!mirel::ReportStartProblems("MirelAgent")) return 1;
    LogModuleName = "MirelAgent";
    RegistrySayProblemsAs("MirelAgent");
    if (const std::string driveC = mirel::DriveCProblem(); !driveC.empty())
        std::fprintf(stderr, "MirelAgent: %s\n", driveC.c_str());
    SetSoftphoneClientFactory(&CreateBuiltInSoftphoneClient);
    SetIvrManagerFactory(&IvrManager::Create);
    SetCallRecorderFactory(&CCallRecorder::Create);
    CMirelAgentApp app;
    g_app = &app;
    const int code = app.InitInstance();
    g_app = nullptr;
    if (!MirelAppManager::GetInstance()->IsFirstInstance()) {
        std::string desktop;
        DWORD error = ERROR_SUCCESS;
        mirel::win32::DesktopDirectory(&desktop, &error);
        std::fprintf(stderr,
                     "MirelAgent: an agent runs already on the desktop in %s; this one ends\n",
                     desktop.c_str());
    }
    return code;
}
