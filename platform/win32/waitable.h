// Objects a thread can wait on, and WaitForSingleObject /
// WaitForMultipleObjects over them. Every timed wait reads platform/clock.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/win32/handle_table.h"

constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;

namespace mirel::win32 {

struct Waiter;

// A handle object with a signalled state. Subclasses decide what signalled
// means and what a satisfied wait consumes; they change the state only under
// mutex_ and call NotifyLocked() when it may have become signalled.
class Waitable : public HandleObject {
  public:
    // Under mutex_: true when a wait is satisfied now; consumes the signal
    // where the object's kind says so (an auto-reset event resets).
    virtual bool TryAcquireLocked() = 0;

    void AddWaiterLocked(Waiter* w);
    void RemoveWaiterLocked(Waiter* w);
    // Wakes every waiter; call with mutex_ held.
    void NotifyLocked();

    std::mutex mutex_;

  private:
    std::vector<Waiter*> waiters_;
};

// WaitForMultipleObjects that also ends, with WAIT_OBJECT_0 + count, once fd
// is ready for events or has an error or hang-up (the objects still come
// first when one is signalled too). The calling thread polls fd itself, so
// nothing stands between the descriptor and the waiter. The caller keeps fd
// open for the call. On the virtual clock, or when the thread has no wake-up
// descriptor, it returns WAIT_FAILED with ERROR_NOT_SUPPORTED at once and the
// caller waits another way.
DWORD WaitForObjectsOrFd(DWORD count, const HANDLE* handles, int fd, short events,
                         DWORD milliseconds);

// The calling thread's wait probe (null: none): set to 1 while the thread
// sleeps in a wait on objects with none of them signalled, and back to 0 by
// whoever signals one of them, before the signal call returns. A test on the
// virtual clock reads it to know that the thread has handled every signal
// and waits for the next.
void SetThreadWaitProbe(std::atomic<int>* probe);

}  // namespace mirel::win32

// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED (ERROR_INVALID_HANDLE) for a
// handle that is not waitable.
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
// Any-of waits only: WAIT_OBJECT_0 + index of the first signalled object (the
// lowest index when several are), WAIT_TIMEOUT, or WAIT_FAILED for a bad
// handle, a count of 0 or above MAXIMUM_WAIT_OBJECTS, or wait_all set
// (ERROR_NOT_SUPPORTED; no program waits for all).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
