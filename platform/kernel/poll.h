// Polling the clock, and the threads a signal woke.
//
// Drivers wait for some things by polling: a loop that looks at words other
// code changes and at the millisecond clock, without sleeping. PollPass is
// the one pass of every such loop. On the real clock it yields the
// processor. On the virtual clock time must move for the loop to end, so the
// pass moves it: it advances the clock by one millisecond itself (running
// that millisecond's timers and bus frames on the polling thread) unless
// another thread is advancing it, and then waits until that advance has run
// its next frame. A DPC that polls while the advancing thread waits for the
// DPCs (a timer expired in its advance) moves the clock in its place, as a
// processor stalled at DISPATCH_LEVEL sees time pass.
//
// The kernel's own threads (system threads, the worker thread, the Plug and
// Play thread) are tracked: a thread that a signal wakes (an event set, a
// work item queued, a polling pass released) counts as running until it
// blocks again. RunWokenThreads, called by whoever advances time after each
// millisecond (the bus after each frame), waits for them, so what a frame's
// DPCs set in motion finishes before the next frame starts, and the same
// script gives the same order of events.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/ntdef.h"

namespace mirel::kernel {

// ---- Polling ---------------------------------------------------------------

// One pass of a polling loop (any IRQL). At DISPATCH_LEVEL or above, the
// advance it makes lets devices go on but runs no DPC.
void PollPass();

// One pass of a loop that watches hardware without waiting for anything
// (reads registers as fast as it can). On the real clock it yields. On the
// virtual clock it never moves time itself: it waits until another thread
// has moved the clock on from where it stood at the call (the hardware can
// only have changed then), and counts as running from that advance until its
// next pass, so each millisecond of the clock gives one pass. Threads the
// layer does not track only yield.
void WatchPass();

// Polls until done() holds or budget_ms milliseconds of the clock have
// passed; true when done() held. used_ms (optional) receives the time taken.
template <class Done>
bool PollFor(int64_t budget_ms, Done done, int64_t* used_ms = nullptr);

// KeWaitForSingleObject for code that waits on a device's answer: on the
// virtual clock the wait polls (PollPass) so that the device's frames run.
// timeout as KeWaitForSingleObject (nullptr: for ever).
NTSTATUS WaitLettingTimeRun(PVOID object, PLARGE_INTEGER timeout);

// ---- Threads woken by a signal --------------------------------------------

struct RunToken {
    std::atomic<bool> counted{false};
};
// The calling thread joins the tracked threads (for life), with token when
// given (made beforehand, perhaps counted already). Returns its token.
RunToken* TrackCurrentThread(RunToken* token = nullptr);
// The calling thread ends: it blocks for good and its token is freed.
void ForgetCurrentThread();
// The calling thread's token, or nullptr when it is not tracked.
RunToken* CurrentRunToken();
// token's thread was woken: it counts as running until its next BlockingPoint.
void CountWoken(RunToken* token);
// The calling thread is about to block (or end).
void BlockingPoint();
// A tracked thread about to block until deadline_ns at the latest (a wait
// with a time-out, a delay): when an advance reaches the deadline, the thread
// counts as woken, as if a signal had woken it, so the advancing thread waits
// for it too. LeaveTimedWait when the wait returned, whatever ended it.
void EnterTimedWait(int64_t deadline_ns);
void LeaveTimedWait();
// Releases the threads waiting in a polling pass and waits until every
// counted thread but the caller has blocked again. Does nothing on the real
// clock, above PASSIVE_LEVEL or on the DPC thread.
void RunWokenThreads();
// Counted threads now (for tests).
int WokenThreads();
// How often RunWokenThreads gave up waiting for a thread that did not block
// again (for tests: a frame held for the cap is a fault of the caller).
int WokenCapExpiries();

// ---- Implementation ---------------------------------------------------------
int64_t PollClockMs();

template <class Done>
bool PollFor(int64_t budget_ms, Done done, int64_t* used_ms) {
    const int64_t start = PollClockMs();
    bool ok = false;
    for (;;) {
        if (done()) {
            ok = true;
            break;
        }
        if (PollClockMs() - start >= budget_ms) break;
        PollPass();
    }
    if (used_ms != nullptr) *used_ms = PollClockMs() - start;
    return ok;
}

}  // namespace mirel::kernel
