// SIGTERM and SIGINT as a program of the system takes them: the first is the
// quit request of its own application manager (code 0x300 of the channel
// message, as the monitor sends the agent), so that the clean-up runs on the
// main thread; the second ends the program at once, as the signal's default
// does (Ctrl-C again when an end takes too long).
#pragma once

#include <signal.h>

// Blocks SIGTERM and SIGINT in this thread and every thread made after it;
// the set, for sigwait.
sigset_t BlockStopSignals();

// Blocks both signals (BlockStopSignals) and starts the thread that takes
// them. A first signal that comes before the program's application manager
// window exists reaches the window as it is made; one that comes after the
// manager has gone asks nothing of a program that is ending already. The
// thread never waits for anything but the signals, so it holds up no exit.
void QuitOnStopSignals();
