// iBus: the library's in-process message bus.
//
// Messages are reference-counted blocks: a 28-byte iBusMessageHeader and
// Size - 28 data bytes. Clients register for a set of routing addresses and
// are called with every message whose Address is in their set. How posted
// messages reach the dispatch is the implementation's business
// (iBusImplementation); ibus_thread_impl.h supplies the threaded one.
#pragma once

#include <cstdint>

#include "platform/win32/handle_table.h"
#include "protocol/ibus_header.h"

struct iBus;
struct iBusClient;

// One message: reference count, header, data. Allocated zero-filled as one
// block; reach its parts through the functions below.
struct iBusMessage {
    uint32_t RefCount;
    iBusMessageHeader Header;
};
static_assert(sizeof(iBusMessage) == 32);

// What the bus gives its implementation at Init.
struct iBusStartRecord {
    iBus* Bus;
    int (*Dispatch)(iBus* bus, iBusMessage* message);
    // Null when the implementation posts directly.
    int (*Pop)(iBus* bus, iBusMessage** out, int remove);
    // Auto-reset event set on every post to the queue, so a dispatcher can
    // wait for work instead of polling (null when there is no queue).
    HANDLE MessageEvent;
};

struct iBusImplementation {
    void* User;
    int (*Init)(void* user, const iBusStartRecord* start);                       // required
    int (*DirectPostMessage)(void* user, iBusMessage* message, void* argument);  // optional
    void (*Deinit)(void* user);                                                  // optional
};

struct iBusClientRecord {
    void* User;
    void (*Callback)(iBusMessage* message, void* user);
};

// Largest data part of a message the bus makes.
constexpr uint32_t kIBusMaxDataSize = 1u << 20;

iBus* iBusCreate(iBusImplementation implementation);
int iBusInit(iBus* bus);
void iBusDeinit(iBus* bus);
// Releases every message still queued and unregisters every client still
// registered (each with its log line), then frees the bus. Returns 0.
int iBusDestroy(iBus* bus);

iBusClient* iBusRegisterClient(iBus* bus, const iBusClientRecord* record, const uint32_t* addresses,
                               uint32_t count);
// 1 when the client was registered. Safe from inside a callback of the same
// bus: the client is not called again and is freed after the dispatch.
int iBusUnregisterClient(iBus* bus, iBusClient* client);

// A new message (reference count 1, owned by the caller) with the first
// min(count, 4) parameters and a copy of length data bytes; null for a null
// bus, data missing for a nonzero length, a length above kIBusMaxDataSize, or
// no memory.
iBusMessage* iBusMessageCreate(iBus* bus, uint32_t address, uint32_t id, const uint32_t* params,
                               uint32_t count, const void* data, uint32_t length);
// The same from a header; Size comes from length, not from the header.
iBusMessage* iBusMessageCreateFromHeader(iBus* bus, const iBusMessageHeader* header,
                                         const void* data, uint32_t length);
int iBusMessageAddRef(iBus* bus, iBusMessage* message);
// Drops one reference and frees the message at 0. A release of a message
// that is no longer alive is caught and logged, never a double free; returns
// 1 when a reference was dropped, 0 otherwise.
int iBusMessageRelease(iBus* bus, iBusMessage* message);
iBusMessageHeader* iBusMessageGetHeader(iBus* bus, iBusMessage* message);
// The data part (Size - 28 bytes; null when there is none).
const uint8_t* iBusMessageGetData(const iBusMessage* message);
uint32_t iBusMessageGetDataLength(const iBusMessage* message);

int iBusPostMessage(iBus* bus, iBusMessage* message, void* argument);
int iBusSendMessage(iBus* bus, uint32_t address, uint32_t id, const uint32_t* params,
                    uint32_t count, const void* data, uint32_t length, void* argument);
int iBusPopMessage(iBus* bus, iBusMessage** out, int remove);
// Calls every client registered for the message's address once, in
// registration order; returns how many were called.
int iBusDispatchMessage(iBus* bus, iBusMessage* message);
