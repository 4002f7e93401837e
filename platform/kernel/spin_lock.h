// Spin locks with the IRQL rules of the kernel.
//
// Acquiring raises the thread's IRQL to DISPATCH_LEVEL (so a blocking wait
// under a spin lock is caught by the wait's own IRQL check); the at-DPC-level
// forms need DISPATCH_LEVEL already. The lock word holds the owning thread's
// token while taken, so a thread that takes a lock it already holds is
// reported instead of spinning for ever.
#pragma once

#include "platform/kernel/ntdef.h"

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);

// The in-stack queued form: the handle keeps the lock and the old IRQL.
struct KLOCK_QUEUE_HANDLE {
    PKSPIN_LOCK Lock;
    KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);

namespace mirel::kernel {

// True when the calling thread holds lock.
bool SpinLockHeldByCurrentThread(const KSPIN_LOCK* lock);
// A non-zero word that identifies the calling thread while it lives.
ULONG_PTR CurrentThreadToken();

}  // namespace mirel::kernel
