#include "common/npipe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/os_layer.h"
#include "common/os_thread.h"
#include "platform/win32/create_file.h"
#include "platform/win32/event.h"
#include "platform/win32/named_pipe.h"

namespace {

class PipeLock {
  public:
    explicit PipeLock(NPipe* p) : lock_(p->Lock) { OsLockAcquire(lock_); }
    ~PipeLock() { OsLockRelease(lock_); }
    PipeLock(const PipeLock&) = delete;
    PipeLock& operator=(const PipeLock&) = delete;

  private:
    OsLock* lock_;
};

// Takes over a pending callback (flag cleared) into held.
void TakeOver(NPipe* p, uint32_t flag, const NPipeCallbackSlot& slot, NPipeCallbackSlot* held) {
    PipeLock lock(p);
    if ((p->Flags & flag) != 0) {
        *held = slot;
        p->Flags &= ~flag;
    }
}

// Sets the I/O event when the FIFOs hold what the owner waits for. Called
// after each FIFO change: the owner stores what it wants before it looks at
// the FIFOs, and both go through the FIFO locks, so either the owner sees the
// change or this sees what it wants.
void SignalWanted(NPipe* p) {
    const uint32_t in = p->InWanted.load();
    const uint32_t out = p->OutWanted.load();
    if ((in != 0 && ByteFifoGetCount(&p->In) >= in) ||
        (out != 0 && ByteFifoGetFree(&p->Out) >= out)) {
        SetEvent(p->IoEvent);
    }
}

// The I/O thread of one connection: moves bytes between the FIFOs and the
// pipe, one overlapped write and one overlapped read at a time, and runs the
// owner's callbacks. Each pass writes, calls back for space, reads, calls back
// for data, and then waits unless something moved.
class PipeIo {
  public:
    explicit PipeIo(NPipe* p) : p_(p), h_(p->Handle) {
        ov_write_.hEvent = p->OutEvent;
        ov_read_.hEvent = p->InEvent;
    }

    void Run() {
        const bool failed = Loop();
        // Nothing may stay pending on the thread's records.
        if (write_pending_ != 0 || read_pending_ != 0) CancelIoEx(h_, nullptr);
        if (failed) EndConnection();
    }

  private:
    // Passes until a stop (false) or a failure (true).
    bool Loop() {
        for (;;) {
            moved_ = false;
            const bool write_failed = !StartWrite() || !CollectWrite();
            if (!write_failed) CallBackForSpace();
            const bool read_failed = !StartRead() || !CollectRead();
            // A failed read ends the loop before the data callback; a failed
            // write after it.
            if (read_failed) return true;
            CallBackForData();
            if (write_failed) return true;
            // A stop ends the thread at once, without the closed callback.
            if (OsThreadIsStopRequested(p_->Thread)) return false;
            if (p_->Abort.load() != 0) return true;
            if (!moved_) WaitForNextPass();
        }
    }

    // Hands the next chunk of the OUT FIFO to the pipe when no write is
    // pending. False when the write fails.
    bool StartWrite() {
        if (write_pending_ != 0) return true;
        const uint32_t n = ByteFifoRead(&p_->Out, p_->WriteChunk, kNPipeChunkSize);
        if (n == 0) return true;
        SignalWanted(p_);
        ResetEvent(p_->OutEvent);
        moved_ = true;
        if (WriteFile(h_, p_->WriteChunk, n, nullptr, &ov_write_) ||
            GetLastError() == ERROR_IO_PENDING) {
            write_pending_ = n;
            return true;
        }
        LogMessage("PipeThread: WARNING: Write failed (Err=%d)", static_cast<int>(GetLastError()));
        return false;
    }

    // Collects a finished write (one that finished at once, in the same pass).
    bool CollectWrite() {
        if (write_pending_ == 0) return true;
        const DWORD r = WaitForSingleObject(p_->OutEvent, 0);
        if (r == WAIT_TIMEOUT) return true;
        if (r != WAIT_OBJECT_0) {
            LogMessage("PipeThread: WARNING: Write Wait failed (WRes = %d, Err=%d)",
                       static_cast<int>(r), static_cast<int>(GetLastError()));
            return false;
        }
        DWORD done = 0;
        bool ok = true;
        if (!GetOverlappedResult(h_, &ov_write_, &done, TRUE)) {
            LogMessage("PipeThread: WARNING: Write GetResult failed (Err=%d)",
                       static_cast<int>(GetLastError()));
            ok = false;
        } else if (done != write_pending_) {
            LogMessage("PipeThread: WARNING: Write: %d != %d", static_cast<int>(write_pending_),
                       static_cast<int>(done));
        }
        write_pending_ = 0;
        moved_ = true;
        return ok;
    }

    // Reads what the peer sent, as far as the IN FIFO has room, when no read
    // is pending. False when the pipe fails.
    bool StartRead() {
        if (read_pending_ != 0) return true;
        DWORD available = 0;
        if (!PeekNamedPipe(h_, nullptr, 0, nullptr, &available, nullptr) &&
            GetLastError() != ERROR_IO_PENDING) {
            LogMessage("PipeThread: WARNING: Peek failed (Err=%d)",
                       static_cast<int>(GetLastError()));
            return false;
        }
        const DWORD n = std::min<DWORD>({available, ByteFifoGetFree(&p_->In), kNPipeChunkSize});
        if (n == 0) return true;
        ResetEvent(p_->InEvent);
        if (ReadFile(h_, p_->ReadChunk, n, nullptr, &ov_read_) ||
            GetLastError() == ERROR_IO_PENDING) {
            read_pending_ = n;
            return true;
        }
        LogMessage("PipeThread: WARNING: Read failed (Err=%d)", static_cast<int>(GetLastError()));
        return false;
    }

    // Collects a finished read into the IN FIFO.
    bool CollectRead() {
        if (read_pending_ == 0) return true;
        const DWORD r = WaitForSingleObject(p_->InEvent, 0);
        if (r == WAIT_TIMEOUT) return true;
        if (r != WAIT_OBJECT_0) {
            LogMessage("PipeThread: WARNING: Read Wait failed (WRes = %d, Err=%d)",
                       static_cast<int>(r), static_cast<int>(GetLastError()));
            return false;
        }
        DWORD got = 0;
        bool ok = true;
        if (!GetOverlappedResult(h_, &ov_read_, &got, TRUE)) {
            LogMessage("PipeThread: WARNING: Read GetResult failed (Err=%d)",
                       static_cast<int>(GetLastError()));
            ok = false;
        } else {
            if (got != read_pending_) {
                LogMessage("PipeThread: WARNING: Read: %d != %d", static_cast<int>(read_pending_),
                           static_cast<int>(got));
            }
            ByteFifoWrite(&p_->In, p_->ReadChunk, got);
            SignalWanted(p_);
            moved_ = true;
        }
        read_pending_ = 0;
        return ok;
    }

    void CallBackForSpace() {
        TakeOver(p_, NPIPE_SPACE_CALLBACK_PENDING, p_->Space, &space_);
        if (space_.Fn != nullptr && ByteFifoGetFree(&p_->Out) >= space_.Threshold) {
            space_.Fn(p_, space_.User);
        }
    }

    void CallBackForData() {
        TakeOver(p_, NPIPE_DATA_CALLBACK_PENDING, p_->Data, &data_);
        if (data_.Fn != nullptr && ByteFifoGetCount(&p_->In) >= data_.Threshold) {
            data_.Fn(p_, data_.User);
        }
    }

    // Waits until something happens or the pass time is up. With nothing
    // pending and no callback to call again, nothing but the peer, the
    // owner (the wake event) or the stop can give the next pass work: an
    // idle connection sleeps until one of them comes.
    void WaitForNextPass() {
        HANDLE wait[4];
        DWORD count = 0;
        wait[count++] = OsThreadGetStopEvent(p_->Thread);
        wait[count++] = p_->WakeEvent;
        if (write_pending_ != 0) wait[count++] = p_->OutEvent;
        if (read_pending_ != 0) wait[count++] = p_->InEvent;
        const bool callback =
            (data_.Fn != nullptr && ByteFifoGetCount(&p_->In) >= data_.Threshold) ||
            (space_.Fn != nullptr && ByteFifoGetFree(&p_->Out) >= space_.Threshold);
        const DWORD pass_ms = write_pending_ != 0 || read_pending_ != 0 ? 20
                              : callback                                ? 50
                                                                        : INFINITE;
        if (read_pending_ == 0 && ByteFifoGetFree(&p_->In) > 0) {
            // Also woken by data from the peer (or its going away).
            WaitForPipeDataOrObjects(h_, count, wait, pass_ms);
        } else {
            WaitForMultipleObjects(count, wait, FALSE, pass_ms);
        }
    }

    // The connection failed: no longer connected, the owner woken and told.
    void EndConnection() {
        NPipeCallbackSlot closed{};
        {
            PipeLock lock(p_);
            p_->Flags &= ~NPIPE_CONNECTED;
            if ((p_->Flags & NPIPE_CLOSED_CALLBACK_PENDING) != 0) {
                closed = p_->Closed;
                p_->Flags &= ~NPIPE_CLOSED_CALLBACK_PENDING;
            }
        }
        SetEvent(p_->IoEvent);
        if (closed.Fn != nullptr) closed.Fn(p_, closed.User);
    }

    NPipe* const p_;
    const HANDLE h_;
    OVERLAPPED ov_write_{};
    OVERLAPPED ov_read_{};
    DWORD write_pending_ = 0;
    DWORD read_pending_ = 0;
    NPipeCallbackSlot data_{};
    NPipeCallbackSlot space_{};
    bool moved_ = false;
};

void PipeThread(void* arg) {
    PipeIo(static_cast<NPipe*>(arg)).Run();
}

int SetCallback(NPipe* pipe, NPipeCallbackSlot NPipe::*slot, uint32_t flag, NPipeCallback fn,
                void* user, uint32_t threshold) {
    if (pipe == nullptr) return OS_STATUS_BAD_ARGUMENT;
    {
        PipeLock lock(pipe);
        pipe->*slot = NPipeCallbackSlot{fn, user, threshold};
        pipe->Flags |= flag;
    }
    // The I/O thread takes it over on its next pass, which may be waiting.
    if (pipe->WakeEvent != nullptr) SetEvent(pipe->WakeEvent);
    return OS_STATUS_OK;
}

}  // namespace

NPipe* NPipeCreate() {
    NPipe* p = new (std::nothrow) NPipe{};
    if (p == nullptr) {
        LogMessage("NPIPE: ERROR: Can not allocate Pipe Object");
        return nullptr;
    }
    const char* failure = nullptr;
    if ((p->Lock = OsLockCreate()) == nullptr) {
        failure = "NPIPE: ERROR: Can not allocate Pipe Object";
    } else if ((p->InEvent = OsEventCreate()) == nullptr) {
        failure = "NPIPE: ERROR: Can not create Pipe IN Event";
    } else if ((p->OutEvent = OsEventCreate()) == nullptr ||
               (p->WakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr)) == nullptr ||
               (p->IoEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr)) == nullptr) {
        failure = "NPIPE: ERROR: Can not create Pipe OUT Event";
    } else if ((p->Thread = OsThreadCreate()) == nullptr) {
        failure = "NPIPE: ERROR: Can not create Pipe Thread Object";
    } else if (!ByteFifoInit(&p->In, p->Store, kNPipeFifoSize)) {
        failure = "NPIPE: ERROR: Can not init Pipe IN FIFO";
    } else if (!ByteFifoInit(&p->Out, p->Store + kNPipeFifoSize, kNPipeFifoSize)) {
        failure = "NPIPE: ERROR: Can not init Pipe OUT FIFO";
    }
    if (failure != nullptr) {
        LogMessage("%s", failure);
        NPipeFree(p);
        return nullptr;
    }
    return p;
}

void NPipeFree(NPipe* pipe) {
    if (pipe == nullptr) return;
    if (pipe->Thread != nullptr && pipe->Lock != nullptr) NPipeDisconnect(pipe);
    for (HANDLE h : {pipe->InEvent, pipe->OutEvent, pipe->WakeEvent, pipe->IoEvent}) {
        if (h != nullptr) CloseHandle(h);
    }
    OsThreadFree(pipe->Thread);
    ByteFifoDestroy(&pipe->In);
    ByteFifoDestroy(&pipe->Out);
    OsLockDestroy(pipe->Lock);
    delete pipe;
}

char* NPipeMakeName(const char* server, const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    if (server == nullptr) server = ".";
    size_t n = std::strlen(server) + std::strlen(name) + 9;
    char* text = static_cast<char*>(OsMalloc(n));
    if (text != nullptr) std::snprintf(text, n, "\\\\%s\\PIPE\\%s", server, name);
    return text;
}

int NPipeIsAvailable(const char* name, int* out) {
    if (name == nullptr || out == nullptr) return OS_STATUS_BAD_ARGUMENT;
    *out = WaitNamedPipeA(name, NMPWAIT_USE_DEFAULT_WAIT) ? 1 : 0;
    return OS_STATUS_OK;
}

int NPipeAttachConnection(NPipe* pipe, HANDLE handle, uint32_t extra_flags) {
    // Whatever an earlier connection left is not part of this one.
    const uint32_t unread = ByteFifoGetCount(&pipe->In);
    const uint32_t unsent = ByteFifoGetCount(&pipe->Out);
    if (unread != 0 || unsent != 0) {
        LogMessage(
            "NPIPE: NOTE: %u bytes not read and %u bytes not sent on the earlier connection "
            "dropped",
            unread, unsent);
    }
    ByteFifoReset(&pipe->In);
    ByteFifoReset(&pipe->Out);
    pipe->Abort.store(0);
    ResetEvent(pipe->InEvent);
    ResetEvent(pipe->OutEvent);
    {
        PipeLock lock(pipe);
        pipe->Handle = handle;
        pipe->Flags = (pipe->Flags & ~NPIPE_CONNECTING) | NPIPE_CONNECTED | extra_flags;
    }
    if (OsThreadStart(pipe->Thread, PipeThread, pipe) != OS_STATUS_OK) {
        LogMessage("NPIPE: ERROR: Can not create Pipe instance thread");
        NPipeDisconnect(pipe);
        return OS_STATUS_NO_MEMORY;
    }
    return OS_STATUS_OK;
}

int NPipeConnect(NPipe* pipe, const char* name, int* connected) {
    if (pipe == nullptr || name == nullptr) return OS_STATUS_BAD_ARGUMENT;
    int result = OS_STATUS_OK;
    {
        PipeLock lock(pipe);
        if ((pipe->Flags & NPIPE_SERVER) != 0) result = OS_STATUS_WRONG_STATE;
    }
    if (result == OS_STATUS_OK) {
        NPipeDisconnect(pipe);
        int available = 0;
        NPipeIsAvailable(name, &available);
        if (available) {
            // Overlapped, so the I/O thread is never stuck in a write to a
            // server that stopped reading and always sees a stop.
            HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
            if (h != INVALID_HANDLE_VALUE) NPipeAttachConnection(pipe, h, 0);
        }
    }
    if (connected != nullptr) NPipeIsConnected(pipe, connected);
    return result;
}

int NPipeDisconnect(NPipe* pipe) {
    if (pipe == nullptr) return OS_STATUS_BAD_ARGUMENT;
    OsThreadStop(pipe->Thread);
    HANDLE h;
    bool server;
    {
        PipeLock lock(pipe);
        h = pipe->Handle;
        server = (pipe->Flags & NPIPE_SERVER) != 0;
        pipe->Handle = nullptr;
        pipe->Flags &= ~(NPIPE_SERVER | NPIPE_CONNECTING | NPIPE_CONNECTED);
    }
    if (h != nullptr) {
        if (server) DisconnectNamedPipe(h);
        CloseHandle(h);
    }
    return OS_STATUS_OK;
}

HANDLE NPipeTakeConnection(NPipe* pipe, void* buffer, uint32_t* length) {
    if (pipe == nullptr || buffer == nullptr || length == nullptr) return nullptr;
    // The thread's reads finish at once (never more than the peer has sent),
    // so nothing is left pending on the handle when it stops.
    OsThreadStop(pipe->Thread);
    HANDLE h = nullptr;
    {
        PipeLock lock(pipe);
        if ((pipe->Flags & NPIPE_CONNECTED) != 0) {
            h = pipe->Handle;
            pipe->Handle = nullptr;
            pipe->Flags &= ~(NPIPE_SERVER | NPIPE_CONNECTING | NPIPE_CONNECTED);
        }
    }
    *length = h != nullptr ? ByteFifoRead(&pipe->In, buffer, *length) : 0;
    return h;
}

int NPipeAbort(NPipe* pipe) {
    if (pipe == nullptr) return OS_STATUS_BAD_ARGUMENT;
    pipe->Abort.store(1);
    SetEvent(pipe->WakeEvent);
    return OS_STATUS_OK;
}

int NPipeWrite(NPipe* pipe, const void* bytes, uint32_t* length) {
    if (pipe == nullptr || bytes == nullptr || length == nullptr || *length == 0) {
        return OS_STATUS_BAD_ARGUMENT;
    }
    *length = ByteFifoWrite(&pipe->Out, bytes, *length);
    if (*length > 0) SetEvent(pipe->WakeEvent);
    return OS_STATUS_OK;
}

int NPipeRead(NPipe* pipe, void* buffer, uint32_t* length) {
    if (pipe == nullptr || buffer == nullptr || length == nullptr || *length == 0) {
        return OS_STATUS_BAD_ARGUMENT;
    }
    *length = ByteFifoRead(&pipe->In, buffer, *length);
    // The I/O thread waits for this only when the IN FIFO was full (it then
    // has no read armed): room now as large as what was read means it was.
    if (*length > 0 && ByteFifoGetFree(&pipe->In) <= *length) SetEvent(pipe->WakeEvent);
    return OS_STATUS_OK;
}

int NPipePeek(NPipe* pipe, void* buffer, uint32_t* length) {
    if (pipe == nullptr || buffer == nullptr || length == nullptr || *length == 0) {
        return OS_STATUS_BAD_ARGUMENT;
    }
    *length = ByteFifoPeek(&pipe->In, buffer, *length);
    return OS_STATUS_OK;
}

int NPipeGetWriteSpace(NPipe* pipe, uint32_t* out) {
    if (pipe == nullptr || out == nullptr) return OS_STATUS_BAD_ARGUMENT;
    *out = ByteFifoGetFree(&pipe->Out);
    return OS_STATUS_OK;
}

int NPipeGetReadCount(NPipe* pipe, uint32_t* out) {
    if (pipe == nullptr || out == nullptr) return OS_STATUS_BAD_ARGUMENT;
    *out = ByteFifoGetCount(&pipe->In);
    return OS_STATUS_OK;
}

int NPipeIsConnected(NPipe* pipe, int* out) {
    if (pipe == nullptr || out == nullptr) return OS_STATUS_BAD_ARGUMENT;
    PipeLock lock(pipe);
    *out = (pipe->Flags & NPIPE_CONNECTED) != 0 ? 1 : 0;
    return OS_STATUS_OK;
}

int NPipeGetOutCapacity(NPipe* pipe, uint32_t* out) {
    if (pipe == nullptr || out == nullptr) return OS_STATUS_BAD_ARGUMENT;
    *out = pipe->Out.Capacity;
    return OS_STATUS_OK;
}

int NPipeGetInCapacity(NPipe* pipe, uint32_t* out) {
    if (pipe == nullptr || out == nullptr) return OS_STATUS_BAD_ARGUMENT;
    *out = pipe->In.Capacity;
    return OS_STATUS_OK;
}

int NPipeSetUserValue(NPipe* pipe, void* value) {
    if (pipe == nullptr) return OS_STATUS_BAD_ARGUMENT;
    pipe->UserValue = value;
    return OS_STATUS_OK;
}

void* NPipeGetUserValue(NPipe* pipe) {
    return pipe == nullptr ? nullptr : pipe->UserValue;
}

int NPipeSetDataCallback(NPipe* pipe, NPipeCallback fn, void* user, uint32_t threshold) {
    return SetCallback(pipe, &NPipe::Data, NPIPE_DATA_CALLBACK_PENDING, fn, user, threshold);
}

int NPipeSetSpaceCallback(NPipe* pipe, NPipeCallback fn, void* user, uint32_t threshold) {
    return SetCallback(pipe, &NPipe::Space, NPIPE_SPACE_CALLBACK_PENDING, fn, user, threshold);
}

int NPipeSetClosedCallback(NPipe* pipe, NPipeCallback fn, void* user) {
    return SetCallback(pipe, &NPipe::Closed, NPIPE_CLOSED_CALLBACK_PENDING, fn, user, 0);
}

HANDLE NPipeGetIoEvent(NPipe* pipe) {
    return pipe == nullptr ? nullptr : pipe->IoEvent;
}

int NPipeSetIoWanted(NPipe* pipe, uint32_t read_count, uint32_t write_room) {
    if (pipe == nullptr) return OS_STATUS_BAD_ARGUMENT;
    pipe->InWanted.store(read_count);
    pipe->OutWanted.store(write_room);
    SignalWanted(pipe);
    return OS_STATUS_OK;
}
