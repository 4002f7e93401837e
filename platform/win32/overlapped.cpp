/*
 * Moves data through I/O objects and finishes on one background thread what cannot finish at once.
 * An object's Read or Write may submit a PendingIo; the thread polls its descriptor, calls Try
 * when it is ready, and records the result in the OVERLAPPED record. The record's Internal field
 * is the state all sides share: submitting sets it to pending, and completion or cancelling
 * replaces it with the final code that waiters look for.
 */
#include "platform/win32/overlapped.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/win32/accept_gate.h"
#include "platform/win32/event.h"

namespace mirel::win32 {
namespace {

// Internal is a plain integer that several threads read and write; atomic_ref makes those accesses
// atomic without changing the record's layout.
std::atomic_ref<uintptr_t> StatusOf(OVERLAPPED* ov) {
    return std::atomic_ref<uintptr_t>(ov->Internal);
}

// The process's I/O thread. It lives to the end of the process.
class Reactor {
  public:
    // The eventfd must exist before the thread starts, since Run polls it from its first round.
    Reactor() {
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        std::thread([this] { Run(); }).detach();
    }

    void Submit(std::unique_ptr<PendingIo> op) {
        std::lock_guard<std::mutex> lock(mutex_);
        ops_.push_back(std::move(op));
        // The thread may be asleep in a poll without timeout on a set that lacks this operation;
        // the wake makes it build the set anew.
        Wake();
    }

    // Runs under the mutex that Run holds around Try, so once this returns no Try of a matched
    // operation is running or will start. The wake at the end makes poll drop the descriptors of
    // the erased operations.
    int Cancel(const HandleObject* owner, const OVERLAPPED* ov, DWORD error) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (auto it = ops_.begin(); it != ops_.end();) {
            if ((*it)->owner == owner && (ov == nullptr || (*it)->ov == ov)) {
                CompleteOverlapped((*it)->ov, error, 0);
                it = ops_.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        if (n > 0) Wake();
        return n;
    }

    // Waits until ov is no longer pending.
    void WaitDone(OVERLAPPED* ov) {
        std::unique_lock<std::mutex> lock(done_mutex_);
        done_cv_.wait(lock, [&] { return StatusOf(ov).load() != ERROR_IO_PENDING; });
    }

    void NotifyDone() {
        // The status changes outside this mutex. Taking it here keeps the notification from
        // falling between a waiter's check of the status and its going to sleep, which would leave
        // it waiting.
        std::lock_guard<std::mutex> lock(done_mutex_);
        done_cv_.notify_all();
    }

    // Wakes add up in the eventfd counter, so several before the next read cost one round. A write
    // refused because the counter is full loses nothing: the descriptor is readable already.
    void Wake() {
        uint64_t one = 1;
        ssize_t r = write(wake_fd_, &one, sizeof(one));
        (void)r;
    }

  private:
    void Run() {
        std::vector<pollfd> fds;
        std::unordered_map<int, short> ready;
        for (;;) {
            fds.clear();
            // Slot 0 is the wake descriptor and operations follow from slot 1. One whose Watch
            // gives -1 still gets a slot, which poll ignores.
            fds.push_back({wake_fd_, POLLIN, 0});
            bool unwatched = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (auto& op : ops_) {
                    const int fd = op->Watch();
                    unwatched = unwatched || fd < 0;
                    fds.push_back({fd, op->events, 0});
                }
            }
            int n = poll(fds.data(), fds.size(), unwatched ? AcceptGate::kRetryMs : -1);
            if (n < 0) continue;
            if (fds[0].revents != 0) {
                uint64_t v;
                ssize_t r = read(wake_fd_, &v, sizeof(v));
                (void)r;
            }
            // Readiness is kept by descriptor, not by slot, because ops_ can change while poll
            // runs unlocked. A read and a write on the same descriptor share an entry, and both
            // are tried.
            ready.clear();
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents != 0) ready[fds[i].fd] |= fds[i].revents;
            }
            if (ready.empty() && !unwatched) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            // Operations cancelled meanwhile are gone from ops_; a descriptor
            // number reused since only costs a try that finds nothing. One
            // not watched is tried on every wake-up.
            for (auto it = ops_.begin(); it != ops_.end();) {
                DWORD error = 0;
                DWORD bytes = 0;
                const bool look = ready.count((*it)->fd) != 0 || (*it)->Watch() < 0;
                if (look && (*it)->Try(&error, &bytes)) {
                    CompleteOverlapped((*it)->ov, error, bytes);
                    it = ops_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    int wake_fd_ = -1;
    std::mutex mutex_;  // guards ops_; held while an operation finishes
    std::vector<std::unique_ptr<PendingIo>> ops_;
    // Taken while mutex_ is held when Run or Cancel completes an operation, so mutex_ must not be
    // acquired under it.
    std::mutex done_mutex_;
    std::condition_variable done_cv_;
};

Reactor& TheReactor() {
    // Never deleted, because the detached thread uses its mutexes and list until the process ends.
    static Reactor* reactor = new Reactor;
    return *reactor;
}

}  // namespace

void SubmitPendingIo(std::unique_ptr<PendingIo> op) {
    // Pending must be stored before the hand-over: the thread may finish the operation at once,
    // and a later store would overwrite its result and leave waiters stuck.
    StatusOf(op->ov).store(ERROR_IO_PENDING);
    TheReactor().Submit(std::move(op));
}

int CancelPendingIo(const HandleObject* owner, const OVERLAPPED* ov, DWORD error) {
    return TheReactor().Cancel(owner, ov, error);
}

void WakeIoThread() {
    TheReactor().Wake();
}

void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    if (ov == nullptr) return;
    // The byte count goes in before the status, so whoever sees the operation as finished also
    // sees its count. The event and the waiters follow the status for the same reason.
    ov->InternalHigh = bytes;
    StatusOf(ov).store(error);
    if (ov->hEvent != nullptr) SetEvent(ov->hEvent);
    TheReactor().NotifyDone();
}

}  // namespace mirel::win32

bool HasOverlappedIoCompleted(const OVERLAPPED* ov) {
    return mirel::win32::StatusOf(const_cast<OVERLAPPED*>(ov)).load() != ERROR_IO_PENDING;
}

namespace {

// ReadFile and WriteFile: the checks are the same, the object does the work.
BOOL Transfer(HANDLE h, void* buffer, DWORD n, LPDWORD done_out, LPOVERLAPPED ov, bool write) {
    auto obj = mirel::win32::LookupHandleAs<mirel::win32::IoObject>(h);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (buffer == nullptr && n > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD done = 0;
    BOOL ok = write ? obj->Write(buffer, n, &done, ov) : obj->Read(buffer, n, &done, ov);
    // A pending operation also returns FALSE and so reports 0 here; its count comes later from
    // GetOverlappedResult.
    if (done_out != nullptr) *done_out = ok ? done : 0;
    return ok;
}

}  // namespace

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED ov) {
    return Transfer(h, buffer, to_read, read, ov, false);
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED ov) {
    return Transfer(h, const_cast<void*>(buffer), to_write, written, ov, true);
}

BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
    if (ov == nullptr || !mirel::win32::LookupHandle(h)) {
        SetLastError(ov == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto status = mirel::win32::StatusOf(ov);
    if (status.load() == ERROR_IO_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        mirel::win32::TheReactor().WaitDone(ov);
    }
    // Read again, since after a wait the earlier value is out of date. The byte count is handed
    // out even when the operation ended with an error.
    DWORD error = static_cast<DWORD>(status.load());
    if (transferred != nullptr) *transferred = static_cast<DWORD>(ov->InternalHigh);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
    auto obj = mirel::win32::LookupHandle(h);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Zero also covers an operation that finished just before the call; its own result then stands
    // in the record.
    if (mirel::win32::CancelPendingIo(obj.get(), ov, ERROR_OPERATION_ABORTED) == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
