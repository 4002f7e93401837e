/*
 * Runs a bus on one dispatcher thread. Create allocates the state and fills the function table;
 * Init copies the bus's pop and dispatch functions into that state and starts the thread, which
 * delivers queued messages until Deinit stops it. Idle callbacks sit in a locked list, so they can
 * be added or removed while the thread walks it. Destroy comes last and frees the thread, the list
 * and the state.
 */
#include "common/ibus_thread_impl.h"

#include "common/os_layer.h"
#include "common/os_thread.h"
#include "common/ptr_list.h"
#include "platform/win32/waitable.h"

namespace {

struct IdleEntry {
    iBusIdleCallback Fn;
    void* Argument;
};

// Create sets PeriodMs, Thread and Idle. The other fields are set by Init and hold good only until
// Deinit clears them.
struct ThreadImplState {
    uint32_t PeriodMs;
    iBus* Bus;
    int (*Dispatch)(iBus*, iBusMessage*);
    int (*Pop)(iBus*, iBusMessage**, int);
    HANDLE MessageEvent;
    OsThread* Thread;
    PtrList* Idle;  // locked
};

int CallIdle(void* item, void*) {
    IdleEntry* e = static_cast<IdleEntry*>(item);
    e->Fn(e->Argument);
    return 0;
}

// Takes one message per turn and runs the idle callbacks at the start of each turn, busy or not:
// with three messages queued they run four times before the first wait.
void DispatcherThread(void* arg) {
    ThreadImplState* s = static_cast<ThreadImplState*>(arg);
    for (;;) {
        PtrListForEach(s->Idle, CallIdle, nullptr);
        iBusMessage* m = nullptr;
        if (s->Pop(s->Bus, &m, 1) && m != nullptr) {
            s->Dispatch(s->Bus, m);
            // Drops the reference that came with the popped message, after the clients have been
            // called.
            iBusMessageRelease(s->Bus, m);
            continue;  // the queue is emptied before a stop is honoured
        }
        // Reached only when the pop found nothing, so callbacks that keep posting also keep the
        // thread from stopping.
        if (OsThreadIsStopRequested(s->Thread)) return;
        HANDLE wake[2] = {OsThreadGetStopEvent(s->Thread), s->MessageEvent};
        // Without a message event only the stop event is waited on, and posts are then noticed
        // once per period. The result is not needed, as each outcome leads to another turn.
        WaitForMultipleObjects(s->MessageEvent != nullptr ? 2 : 1, wake, FALSE, s->PeriodMs);
    }
}

}  // namespace

int iBusThreadImplCreate(iBusImplementation* impl, uint32_t period_ms) {
    if (impl == nullptr) return OS_STATUS_BAD_ARGUMENT;
    *impl = iBusImplementation{};
    ThreadImplState* s = static_cast<ThreadImplState*>(OsMalloc(sizeof(ThreadImplState)));
    if (s == nullptr) return OS_STATUS_NO_MEMORY;
    s->PeriodMs = period_ms == 0 ? 20 : period_ms;
    s->Thread = OsThreadCreate();
    s->Idle = PtrListCreate(1);
    if (s->Thread == nullptr || s->Idle == nullptr) {
        OsThreadFree(s->Thread);
        PtrListDestroy(s->Idle);
        OsFree(s);
        return OS_STATUS_NO_MEMORY;
    }
    impl->User = s;
    impl->Init = iBusThreadImplInit;
    impl->Deinit = iBusThreadImplDeinit;
    return OS_STATUS_OK;
}

// Returns 1 for success and 0 for failure, unlike the status codes used by Create.
int iBusThreadImplInit(void* state, const iBusStartRecord* start) {
    ThreadImplState* s = static_cast<ThreadImplState*>(state);
    if (s == nullptr || start == nullptr || start->Dispatch == nullptr || start->Pop == nullptr) {
        return 0;
    }
    s->Bus = start->Bus;
    s->Dispatch = start->Dispatch;
    s->Pop = start->Pop;
    s->MessageEvent = start->MessageEvent;
    // The thread reads the fields above without a lock, so they must be set before it starts.
    if (OsThreadStart(s->Thread, DispatcherThread, s) != OS_STATUS_OK) {
        iBusThreadImplDeinit(s);
        return 0;
    }
    return 1;
}

void iBusThreadImplDeinit(void* state) {
    ThreadImplState* s = static_cast<ThreadImplState*>(state);
    if (s == nullptr) return;
    // Must come first: the running loop calls through Dispatch and Pop, which are cleared below.
    OsThreadStop(s->Thread);
    s->Bus = nullptr;
    s->Dispatch = nullptr;
    s->Pop = nullptr;
    s->MessageEvent = nullptr;
}

void iBusThreadImplDestroy(iBusImplementation* impl) {
    if (impl == nullptr) return;
    ThreadImplState* s = static_cast<ThreadImplState*>(impl->User);
    if (s != nullptr) {
        // The thread goes before the list and the state it works on.
        OsThreadFree(s->Thread);
        PtrListDestroyAndFree(s->Idle);
        OsFree(s);
    }
    *impl = iBusImplementation{};
}

// The same pair may be added twice; it is then called twice per turn and takes two removals.
int iBusThreadImplAddIdleCallback(iBusImplementation* impl, iBusIdleCallback fn, void* argument) {
    if (impl == nullptr || impl->User == nullptr || fn == nullptr) return OS_STATUS_BAD_ARGUMENT;
    ThreadImplState* s = static_cast<ThreadImplState*>(impl->User);
    IdleEntry* e = static_cast<IdleEntry*>(OsMalloc(sizeof(IdleEntry)));
    if (e == nullptr) return OS_STATUS_NO_MEMORY;
    e->Fn = fn;
    e->Argument = argument;
    if (!PtrListAppend(s->Idle, e)) {
        OsFree(e);
        return OS_STATUS_NO_MEMORY;
    }
    return OS_STATUS_OK;
}

namespace {

struct Match {
    iBusIdleCallback Fn;
    void* Argument;
    bool Found;
};

// Frees the entry itself and has the list drop the pointer. The walk stops there, so one call
// removes one entry.
int RemoveMatch(void* item, void* user) {
    IdleEntry* e = static_cast<IdleEntry*>(item);
    Match* m = static_cast<Match*>(user);
    if (e->Fn != m->Fn || e->Argument != m->Argument) return 0;
    OsFree(e);
    m->Found = true;
    return PTRLIST_REMOVE | PTRLIST_STOP;
}

}  // namespace

int iBusThreadImplRemoveIdleCallback(iBusImplementation* impl, iBusIdleCallback fn,
                                     void* argument) {
    if (impl == nullptr || impl->User == nullptr || fn == nullptr) return OS_STATUS_BAD_ARGUMENT;
    ThreadImplState* s = static_cast<ThreadImplState*>(impl->User);
    if (s->Idle == nullptr) return OS_STATUS_WRONG_STATE;
    Match m{fn, argument, false};
    PtrListForEach(s->Idle, RemoveMatch, &m);
    return m.Found ? OS_STATUS_OK : OS_STATUS_NOT_FOUND;
}
