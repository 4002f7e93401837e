// The driver kit's timer: a kernel timer that can be waited on and can run a
// callback as a DPC when it expires.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/timer_dpc.h"

class KTimer {
  public:
    explicit KTimer(TIMER_TYPE type = NotificationTimer);
    // Cancels the timer; at PASSIVE_LEVEL also waits for a callback that is
    // queued or running.
    ~KTimer();
    KTimer(const KTimer&) = delete;
    KTimer& operator=(const KTimer&) = delete;

    // due_time in 100 ns units, negative for relative; period_ms 0 for one
    // expiry. Returns TRUE when the timer was set already.
    BOOLEAN Set(LONGLONG due_time, LONG period_ms = 0);
    // The same, running callback(dpc, context, ...) at DISPATCH_LEVEL on expiry.
    BOOLEAN Set(LONGLONG due_time, PKDEFERRED_ROUTINE callback, PVOID context, LONG period_ms = 0);
    // TRUE when the timer was set.
    BOOLEAN Cancel();
    // Waits for the expiry (STATUS_SUCCESS) or the time-out (STATUS_TIMEOUT).
    NTSTATUS Wait(PLARGE_INTEGER timeout = nullptr);
    BOOLEAN IsSignaled() { return KeReadStateTimer(&timer_); }
    PKTIMER Object() { return &timer_; }

  private:
    static void Expired(PKDPC dpc, PVOID self, PVOID a1, PVOID a2);

    // The callback and its context change together under lock_: two threads
    // may set the timer at once (a worker re-arming it while a stop wakes
    // it), and the expiry reads them on the DPC thread.
    void SetCallback(PKDEFERRED_ROUTINE callback, PVOID context);

    KTIMER timer_;
    KDPC dpc_;
    KSPIN_LOCK lock_ = 0;
    PKDEFERRED_ROUTINE callback_ = nullptr;
    PVOID context_ = nullptr;
};
