/*
 * Runs system threads and work items on detached host threads and gives threads their kernel
 * objects. ThreadMain runs a start routine, takes the exit status from a normal return or a thrown
 * ThreadExit, and then signals the object for waiters. Work items pass through one worker, started
 * by the first ExQueueWorkItem; the queue's mutex guards the state that it shares with callers.
 * New threads and queued items are reported to the polling layer, which tracks what is still
 * running.
 */
#include "platform/kernel/system_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/kernel/irql.h"
#include "platform/kernel/poll.h"

namespace {

void DeleteThreadObject(PVOID) {}
OBJECT_TYPE g_thread_type = {"Thread", DeleteThreadObject, FALSE};
POBJECT_TYPE g_thread_type_pointer = &g_thread_type;

std::atomic<ULONG> g_running{0};
// Ids go up in steps of four: the first object gets 4, the next 8.
std::atomic<ULONG_PTR> g_next_thread_id{4};

// Thrown by PsTerminateSystemThread; caught at the root of the thread.
struct ThreadExit {
    NTSTATUS status;
};

PETHREAD NewThreadObject(bool system_thread) {
    auto* t = static_cast<PETHREAD>(mirel::kernel::ObCreateObject(&g_thread_type, sizeof(ETHREAD)));
    if (t == nullptr) return nullptr;
    // Starts unsignalled; ThreadMain sets the state to 1 when the routine has ended.
    mirel::kernel::InitializeDispatcherHeader(&t->Header, ThreadObject, 0);
    t->SystemThread = system_thread ? TRUE : FALSE;
    t->UniqueThread = reinterpret_cast<HANDLE>(g_next_thread_id.fetch_add(4));
    return t;
}

// The current thread's object; for threads the layer did not start, made on
// first use and released when the thread ends.
struct CurrentThread {
    PETHREAD thread = nullptr;
    bool owned = false;
    ~CurrentThread() {
        if (owned && thread != nullptr) ObDereferenceObject(thread);
    }
};
thread_local CurrentThread t_current;
thread_local KPROCESSOR_MODE t_previous_mode = KernelMode;

void ThreadMain(PETHREAD t, mirel::kernel::RunToken* token) {
    t_current.thread = t;
    mirel::kernel::TrackCurrentThread(token);
    NTSTATUS status = STATUS_SUCCESS;
    // PsTerminateSystemThread unwinds the routine's frames up to here, running their destructors.
    // A routine that swallows all exceptions would keep the thread going, and any other exception
    // is not handled here.
    try {
        t->StartRoutine(t->StartContext);
    } catch (const ThreadExit& e) {
        status = e.status;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "end of a system thread");
        KeLowerIrql(PASSIVE_LEVEL);
    }
    // The status is stored, and the running count lowered, before the object is signalled, so a
    // waiter that wakes finds both up to date.
    t->ExitStatus = status;
    t_current.thread = nullptr;
    mirel::kernel::ForgetCurrentThread();
    --g_running;
    mirel::kernel::SetSignalState(&t->Header, 1);
    // Must come last: it may free the object if the handle is already closed, and the signal above
    // still uses the header.
    ObDereferenceObject(t);  // the running thread's own reference
}

// The worker thread and its queue.
struct WorkQueue {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    LIST_ENTRY items = {&items, &items};
    // True while a routine runs. Its item has already left the list, so without this flag
    // FlushWorkQueue would return too early.
    bool busy = false;
    bool started = false;
    std::thread::id worker;
    // Null until WorkerMain sets it under the mutex; items queued before that are counted once,
    // when the worker starts.
    mirel::kernel::RunToken* token = nullptr;  // the worker's
};

WorkQueue& Queue() {
    static WorkQueue* q = new WorkQueue;  // lives as long as the process
    return *q;
}

void WorkerMain() {
    WorkQueue& q = Queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    q.token = mirel::kernel::TrackCurrentThread();
    if (!IsListEmpty(&q.items)) mirel::kernel::CountWoken(q.token);  // queued before the thread ran
    for (;;) {
        // Reports the worker as blocked only if it will really wait. The mutex is held from this
        // test into the wait, so no item can slip in between.
        if (IsListEmpty(&q.items)) mirel::kernel::BlockingPoint();
        q.work.wait(lock, [&q] { return !IsListEmpty(&q.items); });
        auto* item = CONTAINING_RECORD(RemoveHeadList(&q.items), WORK_QUEUE_ITEM, List);
        item->List.Flink = nullptr;
        q.busy = true;
        // Both are copied out first, since the item must not be touched once its routine has
        // started.
        PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
        PVOID parameter = item->Parameter;
        // The routine runs unlocked so that it can queue more work, which takes this same mutex.
        lock.unlock();
        routine(parameter);  // may free the item
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "end of a work item");
            KeLowerIrql(PASSIVE_LEVEL);
        }
        lock.lock();
        q.busy = false;
        // The routine may have queued more items, so waiters are woken only when none remain.
        if (IsListEmpty(&q.items)) q.idle.notify_all();
    }
}

}  // namespace

POBJECT_TYPE* PsThreadType = &g_thread_type_pointer;

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ACCESS_MASK, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID client_id, PKSTART_ROUTINE start_routine,
                              PVOID start_context) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread"))
        return STATUS_UNSUCCESSFUL;
    PETHREAD t = NewThreadObject(true);
    if (t == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    t->StartRoutine = start_routine;
    t->StartContext = start_context;
    NTSTATUS status = mirel::kernel::ObInsertHandle(t, thread_handle);
    if (!NT_SUCCESS(status)) {
        // The thread never started, so the creation reference is dropped here; g_running has not
        // been raised yet.
        ObDereferenceObject(t);
        return status;
    }
    if (client_id != nullptr) {
        client_id->UniqueProcess = nullptr;
        client_id->UniqueThread = t->UniqueThread;
    }
    // Raised before the host thread exists, as ThreadMain's decrement could otherwise come first
    // and wrap the unsigned count.
    ++g_running;
    // The creation reference becomes the running thread's reference.
    // A new thread runs until it first blocks, like a woken one.
    auto* token = new mirel::kernel::RunToken;
    mirel::kernel::CountWoken(token);
    std::thread(ThreadMain, t, token).detach();
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status) {
    // Threads that the layer did not start have no object yet or one with SystemThread FALSE, and
    // get an error. For a system thread the call does not return.
    if (t_current.thread == nullptr || !t_current.thread->SystemThread)
        return STATUS_INVALID_PARAMETER;
    throw ThreadExit{exit_status};
}

PETHREAD PsGetCurrentThread() {
    if (t_current.thread == nullptr) {
        t_current.thread = NewThreadObject(false);
        // Makes the thread-local destructor drop this reference when the thread ends; ThreadMain's
        // threads leave it false and release their own.
        t_current.owned = true;
    }
    return t_current.thread;
}

KPROCESSOR_MODE ExGetPreviousMode() {
    return t_previous_mode;
}

PKTHREAD KeGetCurrentThread() {
    return PsGetCurrentThread();
}

HANDLE PsGetCurrentThreadId() {
    return PsGetCurrentThread()->UniqueThread;
}

// Changes no priority and returns the same value whatever is passed.
KPRIORITY KeSetPriorityThread(PKTHREAD, KPRIORITY) {
    return 8;
}

void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE) {
    mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
    WorkQueue& q = Queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    // Tested under the mutex, so only one worker is ever started. The new thread blocks on that
    // mutex in WorkerMain until this call ends, by which time q.worker is set and the item is
    // listed.
    if (!q.started) {
        q.started = true;
        std::thread t(WorkerMain);
        q.worker = t.get_id();
        t.detach();
    }
    InsertTailList(&q.items, &item->List);
    mirel::kernel::CountWoken(q.token);
    q.work.notify_one();
}

namespace mirel::kernel {

void FlushWorkQueue() {
    CheckIrqlAtMost(PASSIVE_LEVEL, "FlushWorkQueue");
    WorkQueue& q = Queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    // Called from a work item, the wait could never end, because busy stays true until that item
    // returns. Before the worker starts, the id matches no thread and the wait below ends at once.
    if (std::this_thread::get_id() == q.worker) return;
    // Items queued during the wait are waited for too, as the whole queue must be empty.
    q.idle.wait(lock, [&q] { return IsListEmpty(&q.items) && !q.busy; });
}

// Sets the mode for the calling thread only and returns the old one, so that the caller can
// restore it.
KPROCESSOR_MODE SetPreviousMode(KPROCESSOR_MODE mode) {
    KPROCESSOR_MODE old = t_previous_mode;
    t_previous_mode = mode;
    return old;
}

ULONG SystemThreadsRunning() {
    return g_running.load();
}

}  // namespace mirel::kernel
