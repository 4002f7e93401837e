// Messages to the windows of other programs, waited for a few seconds at
// most: no program's window thread waits without limit on another process.
#pragma once

#include "platform/desktop/window_types.h"

// How long a program waits for another program's window (a softphone's, the
// monitor's, the agent's, the customer application's) to answer a message
// it sends.
constexpr UINT kOtherProgramAnswerMs = 5000;

// A message sent to a window of another program, or to every top-level
// window (HWND_BROADCAST): the answer, or 0 when the program did not answer
// within kOtherProgramAnswerMs or still owes the answer to an earlier one
// (stopped, or busy in a wait of its own), with a warning line. A message
// not answered so still reaches its window, and runs there once that program
// takes its messages again; only its answer is lost. A program that stops
// answering thus holds up neither the sender's window thread nor its end. A
// window of the sender's own process is sent to as by SendMessageA.
LRESULT SendToProgram(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
