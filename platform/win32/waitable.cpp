#include "platform/win32/waitable.h"

#include <algorithm>
#include <condition_variable>
#include <memory>

#include "platform/clock/clock.h"

namespace mirel::win32 {

// One waiting thread: objects wake it through its own lock, so an object's
// lock is never held while the waiter sleeps.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
};

void Waitable::AddWaiterLocked(Waiter* w) {
    waiters_.push_back(w);
}

void Waitable::RemoveWaiterLocked(Waiter* w) {
    std::erase(waiters_, w);
}

void Waitable::NotifyLocked() {
    for (Waiter* w : waiters_) {
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->woken = true;
        }
        // Notified after the waiter's lock is free, so the woken thread does
        // not run into it and sleep again. The waiter stays alive meanwhile:
        // it leaves this object's list only under mutex_, which we hold.
        w->cv.notify_one();
    }
}

}  // namespace mirel::win32

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
    using namespace mirel::win32;
    if (wait_all) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<Waitable> objs[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        objs[i] = LookupHandleAs<Waitable>(handles[i]);
        if (!objs[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    const int64_t deadline =
        milliseconds == INFINITE
            ? mirel::clock::kForever
            : mirel::clock::NowNs() + static_cast<int64_t>(milliseconds) * 1'000'000;
    Waiter waiter;
    DWORD registered = 0;
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(waiter.mutex);
            waiter.woken = false;
        }
        // Look at every object, lowest index first; register on the way so
        // that a signal after the look wakes us.
        bool done = false;
        for (DWORD i = 0; i < count && !done; ++i) {
            std::lock_guard<std::mutex> lock(objs[i]->mutex_);
            if (objs[i]->TryAcquireLocked()) {
                result = WAIT_OBJECT_0 + i;
                done = true;
            } else if (i >= registered) {
                objs[i]->AddWaiterLocked(&waiter);
                registered = i + 1;
            }
        }
        if (done) break;
        std::unique_lock<std::mutex> lock(waiter.mutex);
        if (!mirel::clock::WaitUntil(lock, waiter.cv, deadline, [&] { return waiter.woken; })) {
            lock.unlock();
            // Time is up: one last look, so a signal that came with the
            // deadline is not lost.
            for (DWORD i = 0; i < count && result == WAIT_TIMEOUT; ++i) {
                std::lock_guard<std::mutex> g(objs[i]->mutex_);
                if (objs[i]->TryAcquireLocked()) result = WAIT_OBJECT_0 + i;
            }
            break;
        }
    }
    for (DWORD i = 0; i < registered; ++i) {
        std::lock_guard<std::mutex> lock(objs[i]->mutex_);
        objs[i]->RemoveWaiterLocked(&waiter);
    }
    return result;
}
