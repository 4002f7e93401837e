// Threads with a cooperative stop.
//
// The owner asks a thread to stop (OsThreadRequestStop, or OsThreadStop which
// also waits); the thread's loop tests OsThreadIsStopRequested once per pass
// and returns. A loop that waits may also wait on the thread's stop event, so
// a stop ends the wait at once. Every thread is joined: OsThreadStop and
// OsThreadFree wait for it, a new start of the object joins the finished one,
// and a thread that stops its own object only gets the stop flag.
#pragma once

#include <cstdint>

#include "platform/win32/handle_table.h"

constexpr uint32_t OS_THREAD_RUNNING = 0x1;
constexpr uint32_t OS_THREAD_STOP_REQUESTED = 0x2;

using OsThreadProc = void (*)(void* argument);

struct OsThread;

// A new thread object, not started; null when it cannot be made.
OsThread* OsThreadCreate();
// 1 for a null object or procedure, 4 while the object's thread has not
// returned from its procedure, 2 when the thread cannot be created, else 0.
// The running flag is set before the call returns, so a stop requested right
// after the start is never lost.
int OsThreadStart(OsThread* thread, OsThreadProc procedure, void* argument);
// The same; exit_procedure(argument) runs on the thread after the procedure
// returned and the running flag is clear.
int OsThreadStartEx(OsThread* thread, OsThreadProc procedure, OsThreadProc exit_procedure,
                    void* argument);
int OsThreadRequestStop(OsThread* thread);
// The stop flag; 0 for null.
int OsThreadIsStopRequested(OsThread* thread);
// The running flag; 0 for null.
int OsThreadIsRunning(OsThread* thread);
// Manual-reset event set while a stop is requested (null for null).
HANDLE OsThreadGetStopEvent(OsThread* thread);
// Requests the stop, waits until the procedure returned, clears the stop
// flag; returns at once for a thread that already ended. 1 for null.
int OsThreadStop(OsThread* thread);
// OsThreadStop, then frees the object. 1 for null; 4 (nothing freed) when
// called from the object's own running procedure.
int OsThreadFree(OsThread* thread);
