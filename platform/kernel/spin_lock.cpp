/*
 * Implements spin locks on a plain word that is 0 when free and holds the owner's token when
 * taken. The general forms raise the IRQL, spin, and later free the word and lower the level; the
 * at-DPC-level forms only check the level. The in-stack form stores the lock and old level in its
 * handle and uses the general pair.
 */
#include "platform/kernel/spin_lock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/kernel/irql.h"

namespace {

// Only its address is used: each live thread has its own copy, so the address is non-zero and
// unique among them.
thread_local char t_token;

[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "spin lock: %s\n", what);
    std::abort();
}

void Spin(PKSPIN_LOCK lock) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    ULONG_PTR me = mirel::kernel::CurrentThreadToken();
    for (unsigned spins = 0;; ++spins) {
        ULONG_PTR expected = 0;
        // The plain load avoids writing to the word while another thread holds it. The weak
        // exchange may fail without cause, and then the loop simply goes round again.
        if (word.load(std::memory_order_relaxed) == 0 &&
            word.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            return;
        // Only this thread ever stores its own token, so a match means that it already holds the
        // lock, even though these reads are relaxed.
        if (expected == me || word.load(std::memory_order_relaxed) == me)
            Fatal("acquired again by the thread that holds it");
        // The holder is a thread that the host may have descheduled: spin a
        // little, then give the processor away.
        if (spins >= 64) std::this_thread::yield();
    }
}

void Release(PKSPIN_LOCK lock) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    if (word.load(std::memory_order_relaxed) != mirel::kernel::CurrentThreadToken())
        Fatal("released by a thread that does not hold it");
    word.store(0, std::memory_order_release);
}

}  // namespace

namespace mirel::kernel {

ULONG_PTR CurrentThreadToken() {
    return reinterpret_cast<ULONG_PTR>(&t_token);
}

bool SpinLockHeldByCurrentThread(const KSPIN_LOCK* lock) {
    return std::atomic_ref<const ULONG_PTR>(*lock).load() == CurrentThreadToken();
}

}  // namespace mirel::kernel

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    *lock = 0;
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) {
    *old_irql = KeAcquireSpinLockRaiseToDpc(lock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    KIRQL old = KeGetCurrentIrql();
    // A caller at or above DISPATCH_LEVEL keeps its level, and old then equals the current level.
    if (old < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &old);
    Spin(lock);
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
    // The word is freed before the level drops, so the thread does not hold the lock below
    // DISPATCH_LEVEL.
    Release(lock);
    if (new_irql < KeGetCurrentIrql()) KeLowerIrql(new_irql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    mirel::kernel::CheckIrqlAtLeast(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
    Spin(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    mirel::kernel::CheckIrqlAtLeast(DISPATCH_LEVEL, "KeReleaseSpinLockFromDpcLevel");
    Release(lock);
}

// Makes a single attempt with the strong exchange, so FALSE means the lock was really held. Unlike
// Spin, it returns FALSE rather than aborting when the holder is the caller.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    mirel::kernel::CheckIrqlAtLeast(DISPATCH_LEVEL, "KeTryToAcquireSpinLockAtDpcLevel");
    ULONG_PTR expected = 0;
    return std::atomic_ref<ULONG_PTR>(*lock).compare_exchange_strong(
               expected, mirel::kernel::CurrentThreadToken(), std::memory_order_acquire)
               ? TRUE
               : FALSE;
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    handle->Lock = lock;
    handle->OldIrql = KeAcquireSpinLockRaiseToDpc(lock);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
    KeReleaseSpinLock(handle->Lock, handle->OldIrql);
}
