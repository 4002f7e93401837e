// The server side of NPIPE: a listener thread keeps one instance of a pipe
// name waiting for a client; each client that connects becomes an NPipe with
// its own I/O thread, kept in a list until the owner takes it.
//
// Only programs of the same user reach the pipe (see
// platform/win32/named_pipe.h).
#pragma once

#include <cstdint>

#include "common/npipe.h"

constexpr uint32_t NPIPE_SERVER_CONNECT_CALLBACK_PENDING = 0x01;

struct NPipeServer;
using NPipeServerCallback = void (*)(NPipeServer* server, void* user);

// Each 0 means 512, 512 and 255.
struct NPipeServerStartRecord {
    uint32_t InBufferSize;
    uint32_t OutBufferSize;
    uint32_t MaxInstances;
};

NPipeServer* NPipeServerCreate();
// 0 ok, 1 bad argument (also a name that is not a pipe name this system can
// serve), 4 already running, 2 thread not started.
int NPipeServerStart(NPipeServer* server, const char* name, const NPipeServerStartRecord* start);
// Stops the listener and frees every connection not yet taken.
int NPipeServerStop(NPipeServer* server);
void NPipeServerFree(NPipeServer* server);
// Called on the listener thread after each new connection.
int NPipeServerSetConnectCallback(NPipeServer* server, NPipeServerCallback fn, void* user);
// The oldest connection not yet taken (the caller owns it: NPipeDisconnect
// and NPipeFree), or null.
NPipe* NPipeServerPopConnection(NPipeServer* server);
