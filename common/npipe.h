// NPIPE: a non-blocking, buffered view of a named pipe.
//
// The owner writes into the OUT FIFO and reads from the IN FIFO (1024 bytes
// each); one I/O thread per connection (PipeThread) moves bytes between the
// FIFOs and the pipe with overlapped calls, and calls the owner back when
// data or room is there or when the connection ends. The thread waits for
// work (data readable, bytes written by the owner, room freed, an I/O done)
// instead of sleeping blind; when nothing happens it still passes every 50 ms
// (20 ms with an I/O pending), so a threshold callback repeats while its
// condition holds.
//
// Status results are OsStatus codes: 0 ok, 1 bad argument, 4 wrong state.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/byte_fifo.h"
#include "platform/win32/overlapped.h"

struct OsThread;
struct OsLock;

constexpr uint32_t NPIPE_CONNECTING = 0x01;
constexpr uint32_t NPIPE_CONNECTED = 0x02;
constexpr uint32_t NPIPE_SERVER = 0x04;
constexpr uint32_t NPIPE_DATA_CALLBACK_PENDING = 0x08;
constexpr uint32_t NPIPE_SPACE_CALLBACK_PENDING = 0x10;
constexpr uint32_t NPIPE_CLOSED_CALLBACK_PENDING = 0x20;

constexpr uint32_t kNPipeFifoSize = 1024;
constexpr uint32_t kNPipeChunkSize = 128;

struct NPipe;
using NPipeCallback = void (*)(NPipe* pipe, void* user);

struct NPipeCallbackSlot {
    NPipeCallback Fn;
    void* User;
    uint32_t Threshold;
};

struct NPipe {
    uint32_t Flags;  // under Lock
    HANDLE Handle;
    HANDLE InEvent;   // manual reset: the read's OVERLAPPED event
    HANDLE OutEvent;  // manual reset: the write's OVERLAPPED event
    ByteFifo In;
    ByteFifo Out;
    uint8_t Store[2 * kNPipeFifoSize];  // IN first, then OUT
    uint8_t ReadChunk[kNPipeChunkSize];
    uint8_t WriteChunk[kNPipeChunkSize];
    OsThread* Thread;
    void* UserValue;
    NPipeCallbackSlot Data;
    NPipeCallbackSlot Space;
    NPipeCallbackSlot Closed;
    OsLock* Lock;  // flags and callbacks
    // Auto-reset: set by the owner's reads and writes and by NPipeAbort.
    HANDLE WakeEvent;
    // Auto-reset: set by the I/O thread when the FIFOs reach what the owner
    // asked for with NPipeSetIoWanted, and when the connection ends
    // (NPipeGetIoEvent).
    HANDLE IoEvent;
    std::atomic<int> Abort;
    // NPipeSetIoWanted: IN FIFO bytes and OUT FIFO room the owner waits for
    // (0: none).
    std::atomic<uint32_t> InWanted;
    std::atomic<uint32_t> OutWanted;
};

NPipe* NPipeCreate();
void NPipeFree(NPipe* pipe);
// New heap text "\\" + server (null: ".") + "\PIPE\" + name, freed with
// OsFree; null for a null or empty name.
char* NPipeMakeName(const char* server, const char* name);
// out = whether a server serves name now; returns 0 (1 for a null argument).
int NPipeIsAvailable(const char* name, int* out);
// Client connect: drops any earlier connection, then connects when a server
// is there. Bytes left in the FIFOs from an earlier connection are dropped
// (with a log line that counts them), so a new connection starts clean. Returns 0 (connected tells
// the outcome), 1 for a null pipe or name, 4 for a server instance.
int NPipeConnect(NPipe* pipe, const char* name, int* connected);
// Stops the I/O thread, ends the connection and closes the handle. The FIFOs
// keep their contents.
int NPipeDisconnect(NPipe* pipe);
// Ends a connection as if the peer had gone (the I/O thread stops, the
// connected flag clears, the closed callback runs); the owner then
// disconnects as after any loss. Used when the peer broke the protocol.
int NPipeAbort(NPipe* pipe);

int NPipeWrite(NPipe* pipe, const void* bytes, uint32_t* length);
int NPipeRead(NPipe* pipe, void* buffer, uint32_t* length);
int NPipePeek(NPipe* pipe, void* buffer, uint32_t* length);
int NPipeGetWriteSpace(NPipe* pipe, uint32_t* out);
int NPipeGetReadCount(NPipe* pipe, uint32_t* out);
int NPipeIsConnected(NPipe* pipe, int* out);
int NPipeGetOutCapacity(NPipe* pipe, uint32_t* out);
int NPipeGetInCapacity(NPipe* pipe, uint32_t* out);
int NPipeSetUserValue(NPipe* pipe, void* value);
void* NPipeGetUserValue(NPipe* pipe);
int NPipeSetDataCallback(NPipe* pipe, NPipeCallback fn, void* user, uint32_t threshold);
int NPipeSetSpaceCallback(NPipe* pipe, NPipeCallback fn, void* user, uint32_t threshold);
int NPipeSetClosedCallback(NPipe* pipe, NPipeCallback fn, void* user);
// Auto-reset event for an owner that waits for the I/O thread: set once the
// IN FIFO holds at least the read count or the OUT FIFO has at least the
// write room last given to NPipeSetIoWanted, and when the connection ends.
HANDLE NPipeGetIoEvent(NPipe* pipe);
// What the I/O event waits for (0: that side is of no interest; both 0 at
// creation). Sets the event at once when it already holds, so an owner that
// calls this, finds nothing to do and then waits misses no change. 1 for a
// null pipe, else 0.
int NPipeSetIoWanted(NPipe* pipe, uint32_t read_count, uint32_t write_room);

// For the server side: takes over a connected handle (the FIFOs are emptied,
// the I/O thread started). 0, or 2 when the thread cannot be started.
int NPipeAttachConnection(NPipe* pipe, HANDLE handle, uint32_t extra_flags);
// For an owner that moves the bytes itself from now on (before it wrote
// anything): stops the I/O thread and hands over the connection's handle and
// what the IN FIFO holds (up to *length bytes into buffer; *length becomes
// the count). The owner closes the handle (a server instance after
// DisconnectNamedPipe); the pipe is left without a connection. Null (and
// *length 0) when the connection has ended.
HANDLE NPipeTakeConnection(NPipe* pipe, void* buffer, uint32_t* length);
