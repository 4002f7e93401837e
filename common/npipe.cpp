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

void PipeThread(void* arg) {
    NPipe* p = static_cast<NPipe*>(arg);
    const HANDLE h = p->Handle;
    OVERLAPPED ov_write{};
    OVERLAPPED ov_read{};
    ov_write.hEvent = p->OutEvent;
    ov_read.hEvent = p->InEvent;
    DWORD write_pending = 0;
    DWORD read_pending = 0;
    NPipeCallbackSlot data{};
    NPipeCallbackSlot space{};
    bool failed = false;
    for (;;) {
        bool moved = false;
        bool write_failed = false;
        bool read_failed = false;
        // 1. Write step.
        if (write_pending == 0) {
            uint32_t n = ByteFifoRead(&p->Out, p->WriteChunk, kNPipeChunkSize);
            if (n > 0) {
                SignalWanted(p);
                ResetEvent(p->OutEvent);
                if (WriteFile(h, p->WriteChunk, n, nullptr, &ov_write) ||
                    GetLastError() == ERROR_IO_PENDING) {
                    write_pending = n;
                } else {
                    LogMessage("PipeThread: WARNING: Write failed (Err=%d)",
                               static_cast<int>(GetLastError()));
                    write_failed = true;
                }
                moved = true;
            }
        }
        // A write that finished at once is collected in the same pass.
        if (write_pending != 0) {
            DWORD r = WaitForSingleObject(p->OutEvent, 0);
            if (r == WAIT_OBJECT_0) {
                DWORD done = 0;
                if (!GetOverlappedResult(h, &ov_write, &done, TRUE)) {
                    LogMessage("PipeThread: WARNING: Write GetResult failed (Err=%d)",
                               static_cast<int>(GetLastError()));
                    write_failed = true;
                } else if (done != write_pending) {
                    LogMessage("PipeThread: WARNING: Write: %d != %d",
                               static_cast<int>(write_pending), static_cast<int>(done));
                }
                write_pending = 0;
                moved = true;
            } else if (r != WAIT_TIMEOUT) {
                LogMessage("PipeThread: WARNING: Write Wait failed (WRes = %d, Err=%d)",
                           static_cast<int>(r), static_cast<int>(GetLastError()));
                write_failed = true;
            }
        }
        // 2. Space callback.
        if (!write_failed) {
            TakeOver(p, NPIPE_SPACE_CALLBACK_PENDING, p->Space, &space);
            if (space.Fn != nullptr && ByteFifoGetFree(&p->Out) >= space.Threshold) {
                space.Fn(p, space.User);
            }
        }
        // 3. Read step.
        if (read_pending == 0) {
            DWORD available = 0;
            if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) &&
                GetLastError() != ERROR_IO_PENDING) {
                LogMessage("PipeThread: WARNING: Peek failed (Err=%d)",
                           static_cast<int>(GetLastError()));
                read_failed = true;
            } else if (available > 0) {
                DWORD n = std::min<DWORD>({available, ByteFifoGetFree(&p->In), kNPipeChunkSize});
                if (n > 0) {
                    ResetEvent(p->InEvent);
                    if (ReadFile(h, p->ReadChunk, n, nullptr, &ov_read) ||
                        GetLastError() == ERROR_IO_PENDING) {
                        read_pending = n;
                    } else {
                        LogMessage("PipeThread: WARNING: Read failed (Err=%d)",
                                   static_cast<int>(GetLastError()));
                        read_failed = true;
                    }
                }
            }
        }
        // Likewise a read.
        if (read_pending != 0) {
            DWORD r = WaitForSingleObject(p->InEvent, 0);
            if (r == WAIT_OBJECT_0) {
                DWORD got = 0;
                if (!GetOverlappedResult(h, &ov_read, &got, TRUE)) {
                    LogMessage("PipeThread: WARNING: Read GetResult failed (Err=%d)",
                               static_cast<int>(GetLastError()));
                    read_failed = true;
                } else {
                    if (got != read_pending) {
                        LogMessage("PipeThread: WARNING: Read: %d != %d",
                                   static_cast<int>(read_pending), static_cast<int>(got));
                    }
                    ByteFifoWrite(&p->In, p->ReadChunk, got);
                    SignalWanted(p);
                    moved = true;
                }
                read_pending = 0;
            } else if (r != WAIT_TIMEOUT) {
                LogMessage("PipeThread: WARNING: Read Wait failed (WRes = %d, Err=%d)",
                           static_cast<int>(r), static_cast<int>(GetLastError()));
                read_failed = true;
            }
        }
        // 4. A failed read ends the loop; else the data callback.
        if (read_failed) {
            failed = true;
            break;
        }
        TakeOver(p, NPIPE_DATA_CALLBACK_PENDING, p->Data, &data);
        if (data.Fn != nullptr && ByteFifoGetCount(&p->In) >= data.Threshold) {
            data.Fn(p, data.User);
        }
        // 5. A failed write ends the loop.
        if (write_failed) {
            failed = true;
            break;
        }
        // 6. A stop ends the thread at once, without the closed callback.
        if (OsThreadIsStopRequested(p->Thread)) break;
        if (p->Abort.load() != 0) {
            failed = true;
            break;
        }
        // 7. Wait for the next pass: at once after progress, else until
        // something happens or the pass time is up.
        if (moved) continue;
        HANDLE wait[4];
        DWORD count = 0;
        wait[count++] = OsThreadGetStopEvent(p->Thread);
        wait[count++] = p->WakeEvent;
        if (write_pending != 0) wait[count++] = p->OutEvent;
        if (read_pending != 0) wait[count++] = p->InEvent;
        const DWORD pass_ms = write_pending != 0 || read_pending != 0 ? 20 : 50;
        if (read_pending == 0 && ByteFifoGetFree(&p->In) > 0) {
            // Also woken by data from the peer (or its going away).
            WaitForPipeDataOrObjects(h, count, wait, pass_ms);
        } else {
            WaitForMultipleObjects(count, wait, FALSE, pass_ms);
        }
    }
    // Nothing may stay pending on the thread's records.
    if (write_pending != 0 || read_pending != 0) CancelIoEx(h, nullptr);
    if (!failed) return;
    NPipeCallbackSlot closed{};
    {
        PipeLock lock(p);
        p->Flags &= ~NPIPE_CONNECTED;
        if ((p->Flags & NPIPE_CLOSED_CALLBACK_PENDING) != 0) {
            closed = p->Closed;
            p->Flags &= ~NPIPE_CLOSED_CALLBACK_PENDING;
        }
    }
    SetEvent(p->IoEvent);
    if (closed.Fn != nullptr) closed.Fn(p, closed.User);
}

int SetCallback(NPipe* pipe, NPipeCallbackSlot NPipe::*slot, uint32_t flag, NPipeCallback fn,
                void* user, uint32_t threshold) {
    if (pipe == nullptr) return OS_STATUS_BAD_ARGUMENT;
    PipeLock lock(pipe);
    pipe->*slot = NPipeCallbackSlot{fn, user, threshold};
    pipe->Flags |= flag;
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
