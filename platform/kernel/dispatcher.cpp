/*
 * Implements waits on events, mutexes and semaphores, and builds fast mutexes on top of events. A
 * waiter links one block into the list of each object it waits for and sleeps on its own condition
 * variable. Whoever signals an object walks that list and completes the waits on the waiters'
 * behalf, consuming the signal for them, so a woken thread only reads its result. Signal states,
 * mutex owners and wait lists change under the single lock g_lock, which is what makes a wait on
 * several objects one step.
 */
#include "platform/kernel/dispatcher.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/ke_time.h"
#include "platform/kernel/poll.h"
#include "platform/kernel/spin_lock.h"

using mirel::kernel::CurrentThreadToken;

namespace {

// The dispatcher lock: guards every signal state and wait list.
std::mutex g_lock;

// One wait in progress, on the waiting thread's stack.
struct Wait {
    std::condition_variable cv;
    // STATUS_PENDING also serves as the mark of an unfinished wait. TrySatisfy replaces it under
    // g_lock, and the sleeping thread tests for that change.
    NTSTATUS status = STATUS_PENDING;
    bool wait_all = false;
    ULONG count = 0;
    // Belongs to the caller and has count entries. They are linked into the objects' lists, so
    // they must stay in place until Unlink has run.
    KWAIT_BLOCK* blocks = nullptr;
    ULONG_PTR thread = 0;
    mirel::kernel::RunToken* token = nullptr;  // a tracked waiter's
};

[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "dispatcher: %s\n", what);
    std::abort();
}

PLIST_ENTRY WaitList(DISPATCHER_HEADER* h) {
    // A zero-filled header counts as initialised with an empty list.
    if (h->WaitListHead.Flink == nullptr) InitializeListHead(&h->WaitListHead);
    return &h->WaitListHead;
}

bool Signaled(DISPATCHER_HEADER* h, ULONG_PTR thread) {
    // A mutex is also available to the thread that owns it, whatever its state, which lets the
    // owner acquire it again.
    if (h->Type == MutantObject)
        return h->SignalState > 0 || reinterpret_cast<KMUTANT*>(h)->OwnerThread == thread;
    return h->SignalState > 0;
}

void Consume(DISPATCHER_HEADER* h, ULONG_PTR thread) {
    switch (h->Type) {
        case EventSynchronizationObject:
        case TimerSynchronizationObject:
            h->SignalState = 0;
            break;
        case SemaphoreObject:
            --h->SignalState;
            break;
        // A free mutex has state 1. The first acquisition makes it 0 and a second by the same
        // owner -1, so the owner has to release it as often as it acquired it.
        case MutantObject:
            --h->SignalState;
            reinterpret_cast<KMUTANT*>(h)->OwnerThread = thread;
            break;
        default:  // notification objects stay signalled
            break;
    }
}

// Under g_lock: satisfies w when its objects allow it.
bool TrySatisfy(Wait& w) {
    if (w.wait_all) {
        // Checks the whole set before consuming anything. A wait for all objects thus takes none
        // of them while one is missing, and others can use them meanwhile.
        for (ULONG i = 0; i < w.count; ++i)
            if (!Signaled(w.blocks[i].Object, w.thread)) return false;
        for (ULONG i = 0; i < w.count; ++i) Consume(w.blocks[i].Object, w.thread);
        w.status = STATUS_WAIT_0;
        return true;
    }
    // The lowest index wins when several objects are signalled. If the objects at 1 and 2 are
    // ready, only the one at 1 is consumed and the status is STATUS_WAIT_0 + 1.
    for (ULONG i = 0; i < w.count; ++i) {
        if (Signaled(w.blocks[i].Object, w.thread)) {
            Consume(w.blocks[i].Object, w.thread);
            w.status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            return true;
        }
    }
    return false;
}

// Removes the blocks from the list of each object, not just the one that was signalled. A block
// left behind would point into a stack frame that is gone.
void Unlink(Wait& w) {
    for (ULONG i = 0; i < w.count; ++i) RemoveEntryList(&w.blocks[i].WaitListEntry);
}

// Under g_lock: hands the object to its waiters in order while it lasts.
void Wake(DISPATCHER_HEADER* h) {
    PLIST_ENTRY head = WaitList(h);
    PLIST_ENTRY e = head->Flink;
    // The state is tested again on each turn because a satisfied waiter may have used it up. A
    // semaphore at 2 releases two single waiters; a synchronization event releases one.
    while (e != head && h->SignalState > 0) {
        auto* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        auto* w = static_cast<Wait*>(block->Thread);
        if (TrySatisfy(*w)) {
            Unlink(*w);
            mirel::kernel::CountWoken(w->token);
            // The waiter cannot return and destroy its condition variable yet, since it needs
            // g_lock, which is held here.
            w->cv.notify_one();
            // Unlink may have removed several blocks of this wait from the list, including the
            // next one, so the walk starts again at the head.
            e = head->Flink;  // the list changed
        } else {
            // Reached when a wait for all objects still lacks another one. It keeps its place, and
            // the waiters behind it get their chance.
            e = e->Flink;
        }
    }
}

NTSTATUS DoWait(ULONG count, PVOID objects[], bool wait_all, PLARGE_INTEGER timeout,
                KWAIT_BLOCK* blocks, const char* what) {
    // A timeout of zero never sleeps and is therefore allowed up to DISPATCH_LEVEL. A null timeout
    // is not a poll.
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (!mirel::kernel::CheckIrqlAtMost(poll ? DISPATCH_LEVEL : APC_LEVEL, what))
        return STATUS_UNSUCCESSFUL;
    Wait w;
    w.wait_all = wait_all;
    w.count = count;
    w.blocks = blocks;
    w.thread = CurrentThreadToken();
    w.token = mirel::kernel::CurrentRunToken();
    for (ULONG i = 0; i < count; ++i) {
        blocks[i].Thread = &w;
        blocks[i].Object = static_cast<DISPATCHER_HEADER*>(objects[i]);
        blocks[i].WaitKey = static_cast<USHORT>(i);
    }
    int64_t deadline = mirel::kernel::DeadlineFromDueTime(timeout);
    std::unique_lock<std::mutex> lock(g_lock);
    // An object that is already signalled is consumed at once, before a block is linked into any
    // list.
    if (TrySatisfy(w)) return w.status;
    if (poll) return STATUS_TIMEOUT;
    for (ULONG i = 0; i < count; ++i)
        InsertTailList(WaitList(blocks[i].Object), &blocks[i].WaitListEntry);
    mirel::kernel::EnterTimedWait(deadline);
    mirel::kernel::BlockingPoint();
    // The status is tested rather than the wakeup trusted, because a condition variable can wake
    // without a notification.
    bool done =
        mirel::clock::WaitUntil(lock, w.cv, deadline, [&w] { return w.status != STATUS_PENDING; });
    mirel::kernel::LeaveTimedWait();
    if (!done) {
        // Nobody satisfied the wait, so its blocks are still linked and have to come out before
        // this frame ends. In the other case Wake has already unlinked them.
        Unlink(w);
        return STATUS_TIMEOUT;
    }
    return w.status;
}

void DeleteEventObject(PVOID) {}
OBJECT_TYPE g_event_type = {"Event", DeleteEventObject, FALSE};
POBJECT_TYPE g_event_type_pointer = &g_event_type;

}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_event_type_pointer;

namespace mirel::kernel {

void InitializeDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signal_state) {
    header->Type = type;
    header->Spare[0] = header->Spare[1] = header->Spare[2] = 0;
    header->SignalState = signal_state;
    InitializeListHead(&header->WaitListHead);
}

// The new state is stored before the waiters are served, so the state left afterwards may differ:
// a synchronization event set to 1 with a thread waiting is back at 0 on return.
LONG SetSignalState(DISPATCHER_HEADER* header, LONG signal_state) {
    std::lock_guard<std::mutex> lock(g_lock);
    LONG previous = header->SignalState;
    header->SignalState = signal_state;
    if (signal_state > 0) Wake(header);
    return previous;
}

LONG ReadSignalState(DISPATCHER_HEADER* header) {
    std::lock_guard<std::mutex> lock(g_lock);
    return header->SignalState;
}

}  // namespace mirel::kernel

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    mirel::kernel::InitializeDispatcherHeader(
        &event->Header,
        type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
        state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    return mirel::kernel::SetSignalState(&event->Header, 1);
}

LONG KePulseEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "KePulseEvent");
    // Held from setting to clearing, so only threads already waiting can benefit. A notification
    // event releases those it satisfies, a synchronization event at most one, and neither stays
    // signalled.
    std::lock_guard<std::mutex> lock(g_lock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    Wake(&event->Header);
    event->Header.SignalState = 0;
    return previous;
}

LONG KeResetEvent(PRKEVENT event) {
    std::lock_guard<std::mutex> lock(g_lock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT event) {
    KeResetEvent(event);
}

LONG KeReadStateEvent(PRKEVENT event) {
    return mirel::kernel::ReadSignalState(&event->Header);
}

void KeInitializeMutex(PKMUTEX mutex, ULONG) {
    mirel::kernel::InitializeDispatcherHeader(&mutex->Header, MutantObject, 1);
    mutex->OwnerThread = 0;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
    mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    std::lock_guard<std::mutex> lock(g_lock);
    // The owner test alone keeps out other threads; a state above 0 means that the mutex is free
    // and has nothing to release.
    if (mutex->OwnerThread != CurrentThreadToken() || mutex->Header.SignalState > 0)
        Fatal("KeReleaseMutex of a mutex that the caller does not own");
    LONG previous = mutex->Header.SignalState++;
    // Going from -1 to 0 undoes a nested acquisition and the thread still owns the mutex. Only
    // from 0 to 1 does it become free.
    if (mutex->Header.SignalState == 1) {
        // Cleared before Wake, which stores the next owner's token in the same field when it hands
        // the mutex over.
        mutex->OwnerThread = 0;
        Wake(&mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PKMUTEX mutex) {
    return mirel::kernel::ReadSignalState(&mutex->Header);
}

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit) {
    mirel::kernel::InitializeDispatcherHeader(&semaphore->Header, SemaphoreObject, count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
    mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    std::lock_guard<std::mutex> lock(g_lock);
    LONG previous = semaphore->Header.SignalState;
    // Written as a subtraction so that the sum cannot overflow before it is tested. With a limit
    // of 5 and a state of 4, an adjustment of 2 fails because 4 > 3.
    if (adjustment <= 0 || previous > semaphore->Limit - adjustment)
        Fatal("KeReleaseSemaphore beyond the semaphore's limit");
    semaphore->Header.SignalState = previous + adjustment;
    Wake(&semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PKSEMAPHORE semaphore) {
    return mirel::kernel::ReadSignalState(&semaphore->Header);
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
    // A local block is enough, as DoWait leaves nothing linked when it returns.
    KWAIT_BLOCK block;
    PVOID objects[1] = {object};
    return DoWait(1, objects, false, timeout, &block, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK wait_block_array) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return STATUS_INVALID_PARAMETER;
    KWAIT_BLOCK local[MAXIMUM_WAIT_OBJECTS];
    // The caller's array, if given, must have room for count blocks and stay valid for the whole
    // wait.
    return DoWait(count, objects, wait_type == WaitAll, timeout,
                  wait_block_array ? wait_block_array : local, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    if (!mirel::kernel::CheckIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread"))
        return STATUS_UNSUCCESSFUL;
    int64_t deadline = mirel::kernel::DeadlineFromDueTime(interval);
    int64_t now = mirel::clock::NowNs();
    // A deadline that has already passed returns success without sleeping.
    if (deadline > now) {
        mirel::kernel::EnterTimedWait(deadline);
        mirel::kernel::BlockingPoint();
        mirel::clock::SleepNs(deadline - now);
        mirel::kernel::LeaveTimedWait();
    }
    return STATUS_SUCCESS;
}

void ExInitializeFastMutex(PFAST_MUTEX mutex) {
    // 1 means free and 0 held with nobody waiting. Below that each waiter takes off one more, so
    // -2 is a held mutex with two waiters.
    mutex->Count = 1;
    mutex->Owner = 0;
    mutex->Contention = 0;
    mutex->OldIrql = PASSIVE_LEVEL;
    KeInitializeEvent(&mutex->Event, SynchronizationEvent, FALSE);
}

// The owner word is read by every thread that comes to the mutex while
// another holds it, and the contention count counted by each that waits:
// both are accessed whole (ReadNoFence and its kin, an interlocked add).
void ExAcquireFastMutexUnsafe(PFAST_MUTEX mutex) {
    // The unlocked read is enough for this test: only the calling thread stores its own token, so
    // other threads' writes cannot produce a false match.
    if (ReadNoFence(&mutex->Owner) == CurrentThreadToken())
        Fatal("fast mutex acquired again by its owner");
    // From 1 to 0 the mutex is taken at once. Any other result means that it is held, and the
    // event passes it on: Count already includes this thread, so nothing is added after the wait.
    if (InterlockedDecrement(&mutex->Count) != 0) {
        __atomic_fetch_add(&mutex->Contention, 1, __ATOMIC_RELAXED);
        KeWaitForSingleObject(&mutex->Event, Executive, KernelMode, FALSE, nullptr);
    }
    WriteNoFence(&mutex->Owner, CurrentThreadToken());
}

void ExReleaseFastMutexUnsafe(PFAST_MUTEX mutex) {
    if (ReadNoFence(&mutex->Owner) != CurrentThreadToken())
        Fatal("fast mutex released by a thread not its owner");
    // Must come before the increment. Once Count is raised, another thread can take the mutex and
    // store its token, which a later write of zero would wipe out.
    WriteNoFence(&mutex->Owner, ULONG_PTR{0});
    // A result of 1 means that nobody was waiting. From -1 to 0 there is one waiter, and the
    // synchronization event lets exactly one thread through, even if it has not reached its wait
    // yet.
    if (InterlockedIncrement(&mutex->Count) != 1) KeSetEvent(&mutex->Event, 0, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX mutex) {
    if (!mirel::kernel::CheckIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex")) return;
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    ExAcquireFastMutexUnsafe(mutex);
    // Written only once the mutex is held, because the field is shared and until then belongs to
    // the previous owner.
    mutex->OldIrql = old;
}

void ExReleaseFastMutex(PFAST_MUTEX mutex) {
    // Read while the mutex is still held; after the release the next owner may overwrite it. The
    // level is lowered last.
    auto old = static_cast<KIRQL>(mutex->OldIrql);
    ExReleaseFastMutexUnsafe(mutex);
    KeLowerIrql(old);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
    if (!mirel::kernel::CheckIrqlAtMost(APC_LEVEL, "ExTryToAcquireFastMutex")) return FALSE;
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    // Takes the mutex only if Count is 1. A failed try leaves the count as it was, so the owner's
    // release does not signal the event for a thread that is not waiting.
    if (InterlockedCompareExchange(&mutex->Count, 0, 1) != 1) {
        KeLowerIrql(old);
        return FALSE;
    }
    WriteNoFence(&mutex->Owner, CurrentThreadToken());
    mutex->OldIrql = old;
    return TRUE;
}

NTSTATUS ZwCreateEvent(PHANDLE handle, ACCESS_MASK, POBJECT_ATTRIBUTES, EVENT_TYPE type,
                       BOOLEAN initial_state) {
    auto* event =
        static_cast<PKEVENT>(mirel::kernel::ObCreateObject(&g_event_type, sizeof(KEVENT)));
    if (event == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeEvent(event, type, initial_state);
    NTSTATUS status = mirel::kernel::ObInsertHandle(event, handle);
    // Drops the creation reference whether or not a handle was made, so this function keeps no
    // hold on the event.
    ObDereferenceObject(event);
    return status;
}
