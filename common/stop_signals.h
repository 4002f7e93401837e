// SIGTERM and SIGINT as a program of the system takes them: the quit request
// of its own application manager (code 0x300 of the channel message, as the
// monitor sends the agent), so that the clean-up runs on the main thread.
#pragma once

#include <signal.h>

// Blocks SIGTERM and SIGINT in this thread and every thread made after it;
// the set, for sigwait.
sigset_t BlockStopSignals();

// Blocks both signals (BlockStopSignals) and starts the thread that takes
// them. A signal that comes before the
// program's application manager window exists is kept until the window is
// there.
void QuitOnStopSignals();
