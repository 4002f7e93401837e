#include "common/npipe_server.h"

#include <new>

#include "common/log.h"
#include "common/os_layer.h"
#include "common/os_thread.h"
#include "common/ptr_list.h"
#include "platform/win32/event.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/pipe_path.h"

struct NPipeServer {
    uint32_t Flags;  // under Lock
    uint32_t InBufferSize;
    uint32_t OutBufferSize;
    uint32_t MaxInstances;
    PtrList* Connections;  // locked
    OsThread* Listener;
    char* Name;
    NPipeServerCallback ConnectFn;  // under Lock
    void* ConnectUser;
    OsLock* Lock;
    // The listener's: no instance could be made, and since then no instance
    // has waited for a client (every one found one waiting at once).
    bool AtLimit;
};

namespace {

// The instance waiting for a client, with the record of its connect.
struct Waiting {
    NPipe* Pipe = nullptr;
    OVERLAPPED Ov{};
    bool Armed = false;  // in ConnectNamedPipe
};

void DropWaiting(Waiting* w) {
    if (w->Pipe == nullptr) return;
    if (w->Pipe->Handle != nullptr) CancelIoEx(w->Pipe->Handle, nullptr);
    NPipeFree(w->Pipe);  // disconnects and closes the instance
    w->Pipe = nullptr;
    w->Armed = false;
}

// A new instance waiting in ConnectNamedPipe: 0, 2 when the pipe object
// cannot be had, 8 when the instance cannot be made (all are in use, say:
// the listener tries again after its pass time). The instance is asked for
// first, so a try that fails makes and frees nothing else.
int CreateInstance(NPipeServer* s, Waiting* w) {
    HANDLE h = CreateNamedPipeA(s->Name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, s->MaxInstances,
                                s->OutBufferSize, s->InBufferSize, 100, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Said once each time the server reaches its limit, not on every try.
        if (!s->AtLimit) {
            s->AtLimit = true;
            LogMessage(
                "NPIPE: WARNING: No instance of %s can be made (Err=%d, %u instances at "
                "most): new clients wait until a connection ends",
                s->Name, static_cast<int>(error), s->MaxInstances);
        }
        return OS_STATUS_NO_PIPE_INSTANCE;
    }
    w->Pipe = NPipeCreate();
    if (w->Pipe == nullptr) {
        CloseHandle(h);
        return OS_STATUS_NO_MEMORY;
    }
    w->Pipe->Handle = h;
    w->Pipe->Flags |= NPIPE_SERVER | NPIPE_CONNECTING;
    return OS_STATUS_OK;
}

void Connected(NPipeServer* s, Waiting* w) {
    NPipe* p = w->Pipe;
    w->Pipe = nullptr;
    w->Armed = false;
    // The next instance exists before the connected one is handed over, so the
    // name stays served even when that connection ends at once; when it cannot
    // be made now, the listener tries again.
    CreateInstance(s, w);
    if (NPipeAttachConnection(p, p->Handle, NPIPE_SERVER) != OS_STATUS_OK ||
        !PtrListAppend(s->Connections, p)) {
        NPipeFree(p);
        return;
    }
    NPipeServerCallback fn;
    void* user;
    OsLockAcquire(s->Lock);
    fn = s->ConnectFn;
    user = s->ConnectUser;
    OsLockRelease(s->Lock);
    if (fn != nullptr) fn(s, user);
}

void ListenerThread(void* arg) {
    NPipeServer* s = static_cast<NPipeServer*>(arg);
    Waiting w;
    for (;;) {
        bool failed = w.Pipe == nullptr && CreateInstance(s, &w) != OS_STATUS_OK;
        if (w.Pipe != nullptr && !w.Armed) {
            w.Armed = true;
            w.Ov = OVERLAPPED{};
            w.Ov.hEvent = w.Pipe->InEvent;
            ResetEvent(w.Pipe->InEvent);
            if (ConnectNamedPipe(w.Pipe->Handle, &w.Ov)) {
                Connected(s, &w);
            } else {
                switch (GetLastError()) {
                    case ERROR_IO_PENDING:
                        s->AtLimit = false;  // no client is left waiting
                        break;
                    case ERROR_PIPE_CONNECTED:
                        Connected(s, &w);
                        break;
                    default:  // ERROR_NO_DATA, ERROR_PIPE_LISTENING and the rest: retry
                        DropWaiting(&w);
                        failed = true;
                        break;
                }
            }
        }
        if (w.Pipe != nullptr && w.Armed &&
            WaitForSingleObject(w.Pipe->InEvent, 0) == WAIT_OBJECT_0) {
            DWORD n = 0;
            if (GetOverlappedResult(w.Pipe->Handle, &w.Ov, &n, TRUE)) {
                Connected(s, &w);
            } else {
                DropWaiting(&w);
                failed = true;
            }
        }
        if (OsThreadIsStopRequested(s->Listener)) break;
        if (w.Pipe == nullptr || !w.Armed) {
            // The next instance waits for a client at once; after a failure,
            // the pass time.
            if (failed) OsWaitObject(OsThreadGetStopEvent(s->Listener), 50);
            continue;
        }
        // A client, or the stop: nothing else needs the listener.
        HANDLE wait[2] = {OsThreadGetStopEvent(s->Listener), w.Pipe->InEvent};
        WaitForMultipleObjects(2, wait, FALSE, INFINITE);
    }
    DropWaiting(&w);
}

int FreeConnection(void* item, void*) {
    NPipeFree(static_cast<NPipe*>(item));
    return PTRLIST_REMOVE;
}

}  // namespace

NPipeServer* NPipeServerCreate() {
    NPipeServer* s = new (std::nothrow) NPipeServer{};
    if (s == nullptr) return nullptr;
    s->Connections = PtrListCreate(1);
    s->Listener = OsThreadCreate();
    s->Lock = OsLockCreate();
    if (s->Connections == nullptr || s->Listener == nullptr || s->Lock == nullptr) {
        NPipeServerFree(s);
        return nullptr;
    }
    return s;
}

int NPipeServerStart(NPipeServer* server, const char* name, const NPipeServerStartRecord* start) {
    if (server == nullptr || name == nullptr || name[0] == '\0' || start == nullptr) {
        return OS_STATUS_BAD_ARGUMENT;
    }
    // A name this system cannot serve would leave the listener retrying for
    // ever with nobody told.
    mirel::win32::PipePaths paths;
    DWORD error = ERROR_SUCCESS;
    if (!mirel::win32::MapPipeName(name, &paths, &error)) {
        LogMessage("NPIPE: ERROR: Can not serve \"%s\" (Err=%d)", name, static_cast<int>(error));
        return OS_STATUS_BAD_ARGUMENT;
    }
    if (OsThreadIsRunning(server->Listener)) return OS_STATUS_WRONG_STATE;
    OsFree(server->Name);
    server->Name = OsStrDup(name);
    server->InBufferSize = start->InBufferSize != 0 ? start->InBufferSize : 512;
    server->OutBufferSize = start->OutBufferSize != 0 ? start->OutBufferSize : 512;
    server->MaxInstances = start->MaxInstances != 0 ? start->MaxInstances : 255;
    if (server->Name == nullptr ||
        OsThreadStart(server->Listener, ListenerThread, server) != OS_STATUS_OK) {
        return OS_STATUS_NO_MEMORY;
    }
    return OS_STATUS_OK;
}

int NPipeServerStop(NPipeServer* server) {
    if (server == nullptr) return OS_STATUS_BAD_ARGUMENT;
    OsThreadStop(server->Listener);
    PtrListForEach(server->Connections, FreeConnection, nullptr);
    return OS_STATUS_OK;
}

void NPipeServerFree(NPipeServer* server) {
    if (server == nullptr) return;
    if (server->Listener != nullptr && server->Connections != nullptr) NPipeServerStop(server);
    OsThreadFree(server->Listener);
    PtrListDestroy(server->Connections);
    OsLockDestroy(server->Lock);
    OsFree(server->Name);
    delete server;
}

int NPipeServerSetConnectCallback(NPipeServer* server, NPipeServerCallback fn, void* user) {
    if (server == nullptr) return OS_STATUS_BAD_ARGUMENT;
    OsLockAcquire(server->Lock);
    server->ConnectFn = fn;
    server->ConnectUser = user;
    server->Flags |= NPIPE_SERVER_CONNECT_CALLBACK_PENDING;
    OsLockRelease(server->Lock);
    return OS_STATUS_OK;
}

NPipe* NPipeServerPopConnection(NPipeServer* server) {
    if (server == nullptr) return nullptr;
    return static_cast<NPipe*>(PtrListRemoveAt(server->Connections, 0));
}
