// Overlapped I/O: OVERLAPPED records, ReadFile/WriteFile on any object that
// does I/O, GetOverlappedResult, CancelIoEx, and the one I/O thread of the
// process that finishes operations left pending.
//
// An operation that cannot finish at once stays pending: the I/O thread waits
// (poll) for its descriptor and finishes it, fills the OVERLAPPED record and
// sets its event. Buffer and record must stay valid until then, as on the
// target. CancelIoEx finishes the operations it matches with
// ERROR_OPERATION_ABORTED before it returns, so no buffer is touched after it.
#pragma once

#include <memory>

#include "platform/win32/handle_table.h"

constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_NOT_FOUND = 1168;

struct OVERLAPPED {
    uintptr_t Internal;      // ERROR_IO_PENDING while pending, then the error code (0 ok)
    uintptr_t InternalHigh;  // bytes moved
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;  // set when the operation finishes (may be null)
};
using LPOVERLAPPED = OVERLAPPED*;

// True once the operation of ov is no longer pending.
bool HasOverlappedIoCompleted(const OVERLAPPED* ov);

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED ov);
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED ov);
// Result of the operation of ov: the bytes moved and TRUE, or FALSE with its
// error; while pending, FALSE with ERROR_IO_INCOMPLETE unless wait is set,
// which waits for it.
BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait);
// Cancels the pending operation of ov on h, or all of h's with ov null.
// FALSE with ERROR_NOT_FOUND when nothing was pending.
BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov);

namespace mirel::win32 {

// An object that ReadFile and WriteFile work on. The operation either
// finishes at once (TRUE, or FALSE with its error) or, for an overlapped
// handle, is handed to the I/O thread (FALSE with ERROR_IO_PENDING).
class IoObject : public HandleObject {
  public:
    virtual BOOL Read(void* buffer, DWORD n, DWORD* done, OVERLAPPED* ov) = 0;
    virtual BOOL Write(const void* buffer, DWORD n, DWORD* done, OVERLAPPED* ov) = 0;
};

// One operation waiting for its descriptor.
class PendingIo {
  public:
    PendingIo(const HandleObject* owner, int fd, short events, OVERLAPPED* ov)
        : owner(owner), fd(fd), events(events), ov(ov) {}
    virtual ~PendingIo() = default;
    // Tries to finish without blocking: true when finished, with its error
    // (0 for success) and byte count.
    virtual bool Try(DWORD* error, DWORD* bytes) = 0;
    // The descriptor to poll: fd, or -1 while polling it would not help (a
    // listener at the open-file limit); the operation is then tried each
    // time the I/O thread wakes, at least every AcceptGate::kRetryMs.
    virtual int Watch() const { return fd; }

    const HandleObject* const owner;  // the object the operation belongs to
    const int fd;
    const short events;  // poll events that may let it finish
    OVERLAPPED* const ov;
};

// Marks ov pending and gives op to the I/O thread.
void SubmitPendingIo(std::unique_ptr<PendingIo> op);
// Finishes every pending operation of owner (only the one of ov, when ov is
// given) with error; returns how many there were.
int CancelPendingIo(const HandleObject* owner, const OVERLAPPED* ov, DWORD error);
// Records the end of an operation in ov and sets its event.
void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes);
// Makes the I/O thread look at its operations again (any thread).
void WakeIoThread();

}  // namespace mirel::win32
