#include "platform/kernel/timer_dpc.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/ke_time.h"

namespace {

thread_local bool t_dpc_thread = false;

// The DPC queue and its thread.
struct DpcQueue {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    LIST_ENTRY items = {&items, &items};
    uint64_t inserted = 0;  // DPCs ever queued
    uint64_t finished = 0;  // DPCs ever run or taken out
    // A DPC runs now, on the DPC thread or on a thread running its own
    // (mirel::kernel::OwnDpcs): the other waits.
    bool running = false;
    bool started = false;
    std::thread::id thread;  // the DPC thread, once started
};

// OwnDpcs scopes open on this thread: the DPCs it queues meanwhile do not
// wake the DPC thread.
thread_local int t_own_dpcs = 0;

DpcQueue& Dpcs() {
    static DpcQueue* q = new DpcQueue;  // lives as long as the process
    return *q;
}

// With q.mutex held by lock and no DPC running: runs the DPC at the head of
// the queue on the calling thread, which is at DISPATCH_LEVEL.
void RunHeadLocked(DpcQueue& q, std::unique_lock<std::mutex>& lock) {
    PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&q.items), KDPC, DpcListEntry);
    dpc->Inserted = FALSE;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID a1 = dpc->SystemArgument1;
    PVOID a2 = dpc->SystemArgument2;
    q.running = true;
    lock.unlock();
    routine(dpc, context, a1, a2);  // may free the DPC
    KIRQL now = KeGetCurrentIrql();
    if (now != DISPATCH_LEVEL) {
        // A DPC must return at the level it was called at.
        KIRQL ignored;
        if (now < DISPATCH_LEVEL) {
            mirel::kernel::CheckIrqlAtLeast(DISPATCH_LEVEL, "end of a DPC");
            KeRaiseIrql(DISPATCH_LEVEL, &ignored);
        } else {
            mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "end of a DPC");
            KeLowerIrql(DISPATCH_LEVEL);
        }
    }
    lock.lock();
    q.running = false;
    ++q.finished;
    q.idle.notify_all();
}

void DpcMain() {
    t_dpc_thread = true;
    KIRQL ignored;
    KeRaiseIrql(DISPATCH_LEVEL, &ignored);
    DpcQueue& q = Dpcs();
    std::unique_lock<std::mutex> lock(q.mutex);
    for (;;) {
        q.work.wait(lock, [&q] { return !IsListEmpty(&q.items) && !q.running; });
        RunHeadLocked(q, lock);
    }
}

// Waits until the DPCs queued so far have run (not on the DPC thread).
void WaitForDpcs() {
    if (t_dpc_thread) return;
    DpcQueue& q = Dpcs();
    uint64_t target;
    std::thread::id dpc_thread;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        target = q.inserted;
        if (q.finished >= target) return;
        dpc_thread = q.thread;
    }
    // A DPC that polls the clock (a stall busy-waiting on it) needs time to
    // move. When this thread is advancing the clock (expiring timers, running
    // a bus frame), the DPC thread moves it in its place until the DPCs have
    // run: as the stall's processor would, it runs the timers and frames of
    // the time it takes, and their DPCs queue behind it.
    mirel::clock::AdvanceLoan loan(dpc_thread);
    std::unique_lock<std::mutex> lock(q.mutex);
    q.idle.wait(lock, [&q, target] { return q.finished >= target; });
}

// The timer queue, sorted by due time.
struct TimerQueue {
    std::mutex mutex;
    std::condition_variable changed;
    LIST_ENTRY timers = {&timers, &timers};
    uint64_t changes = 0;
    ULONG count = 0;
};

TimerQueue& Timers() {
    static TimerQueue* q = new TimerQueue;  // lives as long as the process
    return *q;
}

// Under the timer lock.
void InsertSorted(TimerQueue& q, PKTIMER timer) {
    PLIST_ENTRY e = q.timers.Flink;
    while (e != &q.timers && CONTAINING_RECORD(e, KTIMER, TimerListEntry)->DueNs <= timer->DueNs)
        e = e->Flink;
    InsertTailList(e, &timer->TimerListEntry);  // before e
    timer->Inserted = TRUE;
    ++q.count;
}

void Remove(TimerQueue& q, PKTIMER timer) {
    RemoveEntryList(&timer->TimerListEntry);
    timer->Inserted = FALSE;
    --q.count;
}

// Expires the timers due by now, earliest first. With catch_up a periodic
// timer fires for every period it missed, and each expiry's DPC has run
// before the next expiry; otherwise missed periods are skipped.
void FireDue(int64_t now, bool catch_up) {
    TimerQueue& q = Timers();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (IsListEmpty(&q.timers)) return;
            PKTIMER t = CONTAINING_RECORD(q.timers.Flink, KTIMER, TimerListEntry);
            if (t->DueNs > now) return;
            int64_t due = t->DueNs;
            Remove(q, t);
            if (t->Period > 0) {
                int64_t period = static_cast<int64_t>(t->Period) * 1'000'000;
                t->DueNs += period;
                if (!catch_up)
                    while (t->DueNs <= now) t->DueNs += period;
                InsertSorted(q, t);
            }
            // Queue the DPC before waking waiters: a waiter that then flushes
            // the DPC queue finds it queued.
            if (t->Dpc != nullptr) {
                auto stamp = static_cast<uint64_t>(due / 100);
                KeInsertQueueDpc(t->Dpc, reinterpret_cast<PVOID>(stamp & 0xFFFFFFFFu),
                                 reinterpret_cast<PVOID>(stamp >> 32));
            }
            mirel::kernel::SetSignalState(&t->Header, 1);
        }
        if (catch_up) WaitForDpcs();
    }
}

void TimerMain() {
    TimerQueue& q = Timers();
    std::unique_lock<std::mutex> lock(q.mutex);
    uint64_t seen = q.changes;
    for (;;) {
        // On the virtual clock the advancing thread expires the timers.
        if (mirel::clock::IsVirtual() || IsListEmpty(&q.timers)) {
            q.changed.wait(lock, [&] { return q.changes != seen; });
            seen = q.changes;
            continue;
        }
        int64_t due = CONTAINING_RECORD(q.timers.Flink, KTIMER, TimerListEntry)->DueNs;
        int64_t now = mirel::clock::NowNs();
        if (due > now) {
            mirel::clock::WaitUntil(lock, q.changed, due, [&] { return q.changes != seen; });
            seen = q.changes;
            continue;
        }
        lock.unlock();
        FireDue(now, false);
        lock.lock();
    }
}

void OnAdvance(int64_t now) {
    // Waiting for DPCs is impossible on the DPC thread and unsafe with a spin
    // lock held; those advances only queue them.
    FireDue(now, !t_dpc_thread && KeGetCurrentIrql() < DISPATCH_LEVEL);
}

void StartTimers() {
    static std::once_flag once;
    std::call_once(once, [] {
        mirel::clock::AddAdvanceListener(OnAdvance);
        std::thread(TimerMain).detach();
    });
}

}  // namespace

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->Type = 0x13;
    dpc->Importance = MediumImportance;
    dpc->Number = 0;
    dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
    dpc->Inserted = FALSE;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID system_argument1, PVOID system_argument2) {
    DpcQueue& q = Dpcs();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (dpc->Inserted) return FALSE;
    dpc->SystemArgument1 = system_argument1;
    dpc->SystemArgument2 = system_argument2;
    dpc->Inserted = TRUE;
    if (dpc->Importance == HighImportance)
        InsertHeadList(&q.items, &dpc->DpcListEntry);
    else
        InsertTailList(&q.items, &dpc->DpcListEntry);
    ++q.inserted;
    if (!q.started) {
        q.started = true;
        std::thread thread(DpcMain);
        q.thread = thread.get_id();
        thread.detach();
    }
    if (t_own_dpcs == 0) q.work.notify_one();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    DpcQueue& q = Dpcs();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!dpc->Inserted) return FALSE;
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->Inserted = FALSE;
    ++q.finished;
    q.idle.notify_all();
    return TRUE;
}

void KeFlushQueuedDpcs() {
    mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    WaitForDpcs();
}

void KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) {
    dpc->Importance = static_cast<UCHAR>(importance);
}

void KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number) {
    dpc->Number = static_cast<USHORT>(number);
}

void KeInitializeTimer(PKTIMER timer) {
    KeInitializeTimerEx(timer, NotificationTimer);
}

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    mirel::kernel::InitializeDispatcherHeader(
        &timer->Header,
        type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0);
    timer->DueNs = 0;
    timer->TimerListEntry.Flink = timer->TimerListEntry.Blink = nullptr;
    timer->Dpc = nullptr;
    timer->Period = 0;
    timer->Inserted = FALSE;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc) {
    return KeSetTimerEx(timer, due_time, 0, dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period_ms, PKDPC dpc) {
    mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetTimer");
    StartTimers();
    int64_t due = mirel::kernel::DeadlineFromDueTime(&due_time);
    TimerQueue& q = Timers();
    BOOLEAN was_set;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        was_set = timer->Inserted;
        if (was_set) Remove(q, timer);
        timer->Dpc = dpc;
        timer->Period = period_ms > 0 ? period_ms : 0;
        timer->DueNs = due;
        mirel::kernel::SetSignalState(&timer->Header, 0);
        InsertSorted(q, timer);
        ++q.changes;
        q.changed.notify_all();
    }
    // A due time already passed expires at once.
    if (mirel::clock::IsVirtual()) {
        int64_t now = mirel::clock::NowNs();
        if (due <= now) FireDue(now, false);
    }
    return was_set;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
    mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    TimerQueue& q = Timers();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!timer->Inserted) return FALSE;
    Remove(q, timer);
    ++q.changes;
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
    return mirel::kernel::ReadSignalState(&timer->Header) > 0 ? TRUE : FALSE;
}

namespace mirel::kernel {

bool IsDpcThread() {
    return t_dpc_thread;
}

OwnDpcs::OwnDpcs()
    : own_(!mirel::clock::IsVirtual() && !t_dpc_thread && KeGetCurrentIrql() == PASSIVE_LEVEL) {
    if (own_) ++t_own_dpcs;
}

OwnDpcs::~OwnDpcs() {
    if (!own_) {
        if (!t_dpc_thread) KeFlushQueuedDpcs();
        return;
    }
    --t_own_dpcs;
    CheckIrqlAtMost(PASSIVE_LEVEL, "the end of OwnDpcs");
    DpcQueue& q = Dpcs();
    std::unique_lock<std::mutex> lock(q.mutex);
    const uint64_t target = q.inserted;
    if (q.finished >= target) return;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    t_dpc_thread = true;
    while (q.finished < target) {
        if (q.running)
            q.idle.wait(lock);  // the DPC thread's, ahead of ours
        else if (!IsListEmpty(&q.items))
            RunHeadLocked(q, lock);
        else
            break;
    }
    t_dpc_thread = false;
    KeLowerIrql(old);
    // DPCs other threads queued while this one ran theirs.
    if (!IsListEmpty(&q.items)) q.work.notify_one();
}

ULONG TimersSet() {
    TimerQueue& q = Timers();
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.count;
}

}  // namespace mirel::kernel
