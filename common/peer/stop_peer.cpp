// A program that takes the stop signals as the agent and the monitor do,
// stopped at a chosen moment of its life so that a test can signal it
// exactly there.
//
// stop_peer <moment> <then>
//   moment  starting  before the application manager exists
//           window    its hidden window made
//           gone      its manager made and destroyed again
//   then    return    main returns 3 (as after a failed start-up check)
//           loop      makes the window if there is none and runs the message
//                     loop until the quit request: prints "quit", ends with 0
//           hang      never ends by itself
//
// At the moment it prints "at <moment>" and waits for SIGUSR1, which the
// test sends after its stop signal; once the thread that takes the stop
// signals has taken that one (none is pending any more) it prints "taken"
// and goes on with <then>.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/app_manager.h"
#include "common/stop_signals.h"
#include "platform/clock/wait_test_support.h"

namespace {

bool StopSignalPending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void Say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const char* moment = argv[1];
    const char* then = argv[2];
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &go, nullptr);  // in every thread made from here on
    QuitOnStopSignals();
    if (std::strcmp(moment, "starting") != 0) MirelAppManager::GetInstance()->SetParentID(2);
    if (std::strcmp(moment, "gone") == 0) MirelAppManager::DestroyInstance();

    std::printf("at %s\n", moment);
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&go, &signal_number);
    if (!mirel::testing::WaitUntil("the stop signal taken", [] { return !StopSignalPending(); }))
        return 4;
    Say("taken");

    if (std::strcmp(then, "return") == 0) return 3;
    if (std::strcmp(then, "loop") == 0) {
        MirelAppManager* manager = MirelAppManager::GetInstance();
        manager->SetParentID(2);
        MSG msg;
        while (GetMessageA(&msg, 0, 0, 0)) DispatchMessageA(&msg);
        Say("quit");
        MirelAppManager::DestroyInstance();
        return 0;
    }
    for (;;) pause();
}
