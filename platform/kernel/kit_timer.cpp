/*
 * Wraps a kernel timer whose DPC is bound once to Expired, which looks up the current callback at
 * each expiry. Both forms of Set store the callback before arming the timer, so an expiry finds
 * the one that belongs to it.
 */
#include "platform/kernel/kit_timer.h"

#include "platform/kernel/irql.h"

KTimer::KTimer(TIMER_TYPE type) {
    KeInitializeTimerEx(&timer_, type);
    KeInitializeDpc(&dpc_, Expired, this);
    KeInitializeSpinLock(&lock_);
}

void KTimer::SetCallback(PKDEFERRED_ROUTINE callback, PVOID context) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    callback_ = callback;
    context_ = context;
    KeReleaseSpinLock(&lock_, old);
}

KTimer::~KTimer() {
    KeCancelTimer(&timer_);
    KeRemoveQueueDpc(&dpc_);
    // Left out on the DPC thread, where the flush would wait for the very callback it is called
    // from.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL && !mirel::kernel::IsDpcThread()) KeFlushQueuedDpcs();
}

BOOLEAN KTimer::Set(LONGLONG due_time, LONG period_ms) {
    SetCallback(nullptr, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = due_time;
    return KeSetTimerEx(&timer_, due, period_ms, nullptr);
}

BOOLEAN KTimer::Set(LONGLONG due_time, PKDEFERRED_ROUTINE callback, PVOID context, LONG period_ms) {
    SetCallback(callback, context);
    LARGE_INTEGER due;
    due.QuadPart = due_time;
    return KeSetTimerEx(&timer_, due, period_ms, callback ? &dpc_ : nullptr);
}

BOOLEAN KTimer::Cancel() {
    return KeCancelTimer(&timer_);
}

NTSTATUS KTimer::Wait(PLARGE_INTEGER timeout) {
    return KeWaitForSingleObject(&timer_, Executive, KernelMode, FALSE, timeout);
}

void KTimer::Expired(PKDPC dpc, PVOID self, PVOID a1, PVOID a2) {
    auto* timer = static_cast<KTimer*>(self);
    KeAcquireSpinLockAtDpcLevel(&timer->lock_);
    // Copied under the lock but called after its release, so that the callback may set this timer
    // again, which takes the same lock.
    PKDEFERRED_ROUTINE callback = timer->callback_;
    PVOID context = timer->context_;
    KeReleaseSpinLockFromDpcLevel(&timer->lock_);
    if (callback != nullptr) callback(dpc, context, a1, a2);
}
