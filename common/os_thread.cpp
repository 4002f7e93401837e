/*
 * Runs a procedure on a std::thread that is asked to stop, never forced. A start stores the
 * procedure and makes a thread in Entry, which calls it, then clears has_handle and the running
 * flag and wakes whoever waits in OsThreadStop. The mutex and has_handle decide whether a start,
 * stop or free may go on, while the atomic flags let the queries answer without the mutex. A
 * finished std::thread is moved out under the mutex and joined after it is let go.
 */
#include "common/os_thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "common/os_layer.h"
#include "platform/win32/event.h"

struct OsThread {
    std::atomic<uint32_t> Flags{0};
    OsThreadProc Procedure = nullptr;
    OsThreadProc ExitProcedure = nullptr;
    void* Argument = nullptr;
    HANDLE StopEvent = nullptr;

    std::mutex mutex;  // guards the fields below
    std::condition_variable ended;
    bool has_handle = false;  // the procedure has not returned yet
    std::thread thread;       // joined by the owner, never left running
};

namespace {

void Entry(OsThread* t) {
    // Read without the mutex: they were written before this thread was made, and a new start joins
    // this thread before it writes them.
    OsThreadProc procedure = t->Procedure;
    OsThreadProc exit_procedure = t->ExitProcedure;
    void* argument = t->Argument;
    procedure(argument);
    {
        // The starter holds this mutex until the thread member is assigned, so even a procedure
        // that returns at once cannot be marked ended before that.
        std::lock_guard<std::mutex> lock(t->mutex);
        t->has_handle = false;
        t->Flags.fetch_and(~OS_THREAD_RUNNING);
        t->ended.notify_all();
    }
    // The object may be freed from here on; only the copies are used.
    if (exit_procedure != nullptr) exit_procedure(argument);
}

// Takes the finished std::thread out of t (under t->mutex) and joins it, or
// detaches it when the caller is that thread.
void Reap(std::thread& th) {
    if (!th.joinable()) return;
    // Happens when an exit procedure stops or frees its own object: has_handle is clear by then,
    // and a thread cannot join itself.
    if (th.get_id() == std::this_thread::get_id()) {
        th.detach();
    } else {
        th.join();
    }
}

}  // namespace

OsThread* OsThreadCreate() {
    OsThread* t = new (std::nothrow) OsThread;
    if (t == nullptr) return nullptr;
    t->StopEvent = OsEventCreate();
    if (t->StopEvent == nullptr) {
        delete t;
        return nullptr;
    }
    return t;
}

int OsThreadStart(OsThread* thread, OsThreadProc procedure, void* argument) {
    return OsThreadStartEx(thread, procedure, nullptr, argument);
}

int OsThreadStartEx(OsThread* thread, OsThreadProc procedure, OsThreadProc exit_procedure,
                    void* argument) {
    if (thread == nullptr || procedure == nullptr) return OS_STATUS_BAD_ARGUMENT;
    std::thread old;
    {
        std::lock_guard<std::mutex> lock(thread->mutex);
        if (thread->has_handle) return OS_STATUS_WRONG_STATE;
        old = std::move(thread->thread);
    }
    // Joined without the mutex, since the old thread may still be in its exit procedure and need
    // the mutex there.
    Reap(old);  // a finished run of this object
    std::lock_guard<std::mutex> lock(thread->mutex);
    // Tested again because another start may have got in while the mutex was free.
    if (thread->has_handle) return OS_STATUS_WRONG_STATE;
    thread->Procedure = procedure;
    thread->ExitProcedure = exit_procedure;
    thread->Argument = argument;
    // Together with the store below this drops a stop requested while no thread ran, which would
    // end the new loop at its first test.
    ResetEvent(thread->StopEvent);
    thread->Flags.store(OS_THREAD_RUNNING);
    thread->has_handle = true;
    try {
        thread->thread = std::thread(Entry, thread);
    } catch (...) {
        // Undoes the marks above; otherwise later starts would be refused and a stop would wait
        // for a thread that does not exist.
        thread->Flags.store(0);
        thread->has_handle = false;
        return OS_STATUS_NO_MEMORY;
    }
    return OS_STATUS_OK;
}

int OsThreadRequestStop(OsThread* thread) {
    if (thread == nullptr) return OS_STATUS_BAD_ARGUMENT;
    // The flag goes before the event, so a loop woken by the event finds the flag set.
    thread->Flags.fetch_or(OS_THREAD_STOP_REQUESTED);
    SetEvent(thread->StopEvent);
    return OS_STATUS_OK;
}

int OsThreadIsStopRequested(OsThread* thread) {
    if (thread == nullptr) return 0;
    return (thread->Flags.load() & OS_THREAD_STOP_REQUESTED) != 0 ? 1 : 0;
}

int OsThreadIsRunning(OsThread* thread) {
    if (thread == nullptr) return 0;
    return (thread->Flags.load() & OS_THREAD_RUNNING) != 0 ? 1 : 0;
}

HANDLE OsThreadGetStopEvent(OsThread* thread) {
    // The handle stays the object's own and is closed by OsThreadFree.
    return thread == nullptr ? nullptr : thread->StopEvent;
}

int OsThreadStop(OsThread* thread) {
    if (thread == nullptr) return OS_STATUS_BAD_ARGUMENT;
    std::thread finished;
    {
        std::unique_lock<std::mutex> lock(thread->mutex);
        if (thread->has_handle) {
            if (thread->thread.get_id() == std::this_thread::get_id()) {
                // A thread stopping itself: it ends when its loop sees the flag.
                lock.unlock();
                OsThreadRequestStop(thread);
                return OS_STATUS_OK;
            }
            thread->Flags.fetch_or(OS_THREAD_STOP_REQUESTED);
            SetEvent(thread->StopEvent);
            // The wait lets go of the mutex, which Entry needs to clear has_handle.
            thread->ended.wait(lock, [thread] { return !thread->has_handle; });
        }
        thread->Flags.fetch_and(~OS_THREAD_STOP_REQUESTED);
        ResetEvent(thread->StopEvent);
        // Of two threads stopping at once only one takes the joinable thread; the other gets an
        // empty one, which Reap skips.
        finished = std::move(thread->thread);
    }
    Reap(finished);
    return OS_STATUS_OK;
}

int OsThreadFree(OsThread* thread) {
    if (thread == nullptr) return OS_STATUS_BAD_ARGUMENT;
    {
        std::lock_guard<std::mutex> lock(thread->mutex);
        if (thread->has_handle && thread->thread.get_id() == std::this_thread::get_id()) {
            // Its own procedure is still running on the object: refused.
            thread->Flags.fetch_or(OS_THREAD_STOP_REQUESTED);
            return OS_STATUS_WRONG_STATE;
        }
    }
    // Must come before the close and the delete, as the thread may still be waiting on StopEvent.
    OsThreadStop(thread);
    CloseHandle(thread->StopEvent);
    delete thread;
    return OS_STATUS_OK;
}
