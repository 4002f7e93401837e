#include "platform/win32/waitable.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>

#include "platform/clock/clock.h"

namespace mirel::win32 {

// One waiting thread: objects wake it through its own lock, so an object's
// lock is never held while the waiter sleeps. A waiter that also polls a
// descriptor sleeps in poll and is woken through its thread's eventfd
// instead of the condition variable.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    int wake_fd = -1;
    std::atomic<int>* probe = nullptr;  // the thread's wait probe
};

namespace {

thread_local std::atomic<int>* t_wait_probe = nullptr;

// The eventfd that wakes this thread's descriptor waits (-1 when none can
// be had). It lives as long as the thread.
int ThreadWakeFd() {
    struct WakeFd {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ~WakeFd() {
            if (fd >= 0) close(fd);
        }
    };
    thread_local WakeFd wake;
    return wake.fd;
}

void DrainWakeFd(int fd) {
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof(v));
    (void)r;
}

// Sleeps until the waiter is woken, fd is ready or the deadline passes (real
// clock). True when fd is ready.
bool PollWait(Waiter& waiter, int fd, short events, int64_t deadline) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline != mirel::clock::kForever) {
        int64_t left = std::max<int64_t>(0, deadline - mirel::clock::NowNs());
        ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
        timeout = &ts;
    }
    pollfd fds[2] = {{waiter.wake_fd, POLLIN, 0}, {fd, events, 0}};
    int n = ppoll(fds, 2, timeout, nullptr);
    if (n <= 0) return false;
    if (fds[0].revents != 0) DrainWakeFd(waiter.wake_fd);
    return fds[1].revents != 0;
}

// WaitForMultipleObjects, and with fd >= 0 also the readiness of fd (result
// WAIT_OBJECT_0 + count).
DWORD Wait(DWORD count, const HANDLE* handles, int fd, short events, DWORD milliseconds) {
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
    waiter.probe = t_wait_probe;
    if (fd >= 0) {
        waiter.wake_fd = ThreadWakeFd();
        DrainWakeFd(waiter.wake_fd);  // what an earlier wait left
    }
    DWORD registered = 0;
    DWORD result = WAIT_TIMEOUT;
    // One look at every object, lowest index first, taking the first
    // signalled one; registers on the way when asked to, so that a signal
    // after the look wakes us.
    auto look = [&](bool do_register) {
        for (DWORD i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> lock(objs[i]->mutex_);
            if (objs[i]->TryAcquireLocked()) {
                result = WAIT_OBJECT_0 + i;
                return true;
            }
            if (do_register && i >= registered) {
                objs[i]->AddWaiterLocked(&waiter);
                registered = i + 1;
            }
        }
        return false;
    };
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(waiter.mutex);
            waiter.woken = false;
        }
        if (look(true)) break;
        if (milliseconds == 0) {
            // A zero time-out only looks and never waits on a clock: its
            // deadline, read from the real clock, would otherwise be waited
            // for on the virtual one when a program switches clocks while
            // another thread polls.
            if (fd >= 0) {
                pollfd ready{fd, events, 0};
                if (poll(&ready, 1, 0) > 0 && ready.revents != 0) result = WAIT_OBJECT_0 + count;
            }
            break;
        }
        bool expired;
        if (fd >= 0) {
            if (PollWait(waiter, fd, events, deadline)) {
                // The objects keep their precedence over the descriptor.
                if (!look(false)) result = WAIT_OBJECT_0 + count;
                break;
            }
            expired = mirel::clock::NowNs() >= deadline;
        } else {
            std::unique_lock<std::mutex> lock(waiter.mutex);
            if (waiter.probe != nullptr && !waiter.woken) waiter.probe->store(1);
            expired =
                !mirel::clock::WaitUntil(lock, waiter.cv, deadline, [&] { return waiter.woken; });
            if (waiter.probe != nullptr) waiter.probe->store(0);
        }
        if (expired) {
            // Time is up: one last look, so a signal that came with the
            // deadline is not lost.
            look(false);
            break;
        }
    }
    for (DWORD i = 0; i < registered; ++i) {
        std::lock_guard<std::mutex> lock(objs[i]->mutex_);
        objs[i]->RemoveWaiterLocked(&waiter);
    }
    return result;
}

}  // namespace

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
            if (w->probe != nullptr) w->probe->store(0);
        }
        // Notified after the waiter's lock is free, so the woken thread does
        // not run into it and sleep again. The waiter stays alive meanwhile:
        // it leaves this object's list only under mutex_, which we hold.
        if (w->wake_fd >= 0) {
            uint64_t one = 1;
            ssize_t r = write(w->wake_fd, &one, sizeof(one));
            (void)r;
        } else {
            w->cv.notify_one();
        }
    }
}

void SetThreadWaitProbe(std::atomic<int>* probe) {
    t_wait_probe = probe;
}

DWORD WaitForObjectsOrFd(DWORD count, const HANDLE* handles, int fd, short events,
                         DWORD milliseconds) {
    if (fd < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (mirel::clock::IsVirtual() || ThreadWakeFd() < 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    return Wait(count, handles, fd, events, milliseconds);
}

}  // namespace mirel::win32

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
    if (wait_all) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    return mirel::win32::Wait(count, handles, -1, 0, milliseconds);
}
