/*
 * Carries bus messages over a pipe and back. The bus callback only takes a reference, queues the
 * message and sets an event; one bridge thread does the pipe work, sending the oldest queued
 * message and rebuilding incoming frames into messages that it posts. A frame is the encoded
 * header followed by its data, and Size tells where it ends. Start registers the client and runs
 * the thread, Stop undoes both but leaves the queue, and Free stops first and then releases what
 * is still queued.
 */
#include "common/ibus_np_bridge.h"

#include <cstring>
#include <new>

#include "common/log.h"
#include "common/os_layer.h"
#include "common/os_thread.h"
#include "common/ptr_list.h"
#include "platform/win32/event.h"
#include "platform/win32/waitable.h"
#include "protocol/ibus_header.h"

using mirel::protocol::kIBusHeaderSize;

struct iBusNPBridge {
    iBus* Bus;
    NPipe* Pipe;
    OsThread* Thread;
    PtrList* Queue;  // locked: messages waiting for the pipe
    iBusClient* Client;
    iBusMessageHeader PendingHeader;  // all zero when none
    // The bus the queued messages belong to (kept after a stop, so they can
    // still be released).
    iBus* QueueBus;
    HANDLE QueueEvent;  // auto-reset: a message was queued
    bool Refused;       // the connection broke the framing; read nothing more
    // Shared by both directions. This works because sending and receiving take turns on the bridge
    // thread and neither leaves anything in it for a later call.
    uint8_t Frame[kIBusHeaderSize + kNPipeFifoSize];
};

namespace {

// Goes through QueueBus because Bus is null once the bridge has stopped.
void ReleaseQueued(iBusNPBridge* b) {
    while (iBusMessage* m = static_cast<iBusMessage*>(PtrListRemoveAt(b->Queue, 0))) {
        iBusMessageRelease(b->QueueBus, m);
    }
}

// Bus to pipe: the oldest queued message, whole, when it fits.
bool BusToPipe(iBusNPBridge* b) {
    // Only looked at, not removed, so a message that has to wait stays the oldest and the order is
    // kept.
    iBusMessage* m = static_cast<iBusMessage*>(PtrListGetAt(b->Queue, 0));
    if (m == nullptr) return false;
    const uint32_t size = m->Header.Size;
    uint32_t space = 0;
    uint32_t capacity = 0;
    NPipeGetWriteSpace(b->Pipe, &space);
    NPipeGetOutCapacity(b->Pipe, &capacity);
    bool error = false;
    // A message larger than the pipe's whole capacity would never find enough space and would
    // block all those behind it, so it is dropped rather than left waiting.
    if (size > capacity || size > sizeof(b->Frame)) {
        LogMessage("iBusNPBridge: ERROR: Message too large for the pipe (%d bytes), dropped",
                   static_cast<int>(size));
    } else if (space < size) {
        return false;  // keeps its place; the ones behind it wait
    } else {
        mirel::protocol::IBusHeaderEncode(m->Header, b->Frame);
        uint32_t data_length = iBusMessageGetDataLength(m);
        if (data_length > 0) {
            std::memcpy(b->Frame + kIBusHeaderSize, iBusMessageGetData(m), data_length);
        }
        uint32_t written = size;
        int status = NPipeWrite(b->Pipe, b->Frame, &written);
        if (status != OS_STATUS_OK) {
            LogMessage("iBusNPBridge: WARNING: Pipe Write Error#%d", status);
            error = true;
        } else if (written != size) {
            LogMessage("iBusNPBridge: ERROR: %d from %d bytes written", static_cast<int>(written),
                       static_cast<int>(size));
            error = true;
        } else {
            LOG_TRACE("BusNPBridge: Message sent to NPipe (%d bytes)", static_cast<int>(size));
        }
    }
    // Reached for sent, failed and oversized messages alike: each is removed and its queue
    // reference dropped, with no second attempt. The result is true even after an error, so the
    // loop goes straight on to the next message.
    PtrListRemoveAt(b->Queue, 0);
    iBusMessageRelease(b->QueueBus, m);
    if (error) LogMessage("iBusNPBridge: ERROR: Error reported during iBus => Pipe");
    return true;
}

// Pipe to bus: a header, then its data once all of it is there.
bool PipeToBus(iBusNPBridge* b) {
    if (b->Refused) return false;
    uint32_t count = 0;
    NPipeGetReadCount(b->Pipe, &count);
    // Size 0 can stand for "no header yet" because an accepted header has a Size of at least 28.
    if (b->PendingHeader.Size == 0) {
        if (count < kIBusHeaderSize) return false;
        uint8_t raw[kIBusHeaderSize];
        uint32_t n = kIBusHeaderSize;
        NPipeRead(b->Pipe, raw, &n);
        if (n != kIBusHeaderSize) {
            LogMessage("iBusNPBridge: ERROR: Header Read Error (%d != %d)", static_cast<int>(n),
                       static_cast<int>(kIBusHeaderSize));
            return false;
        }
        mirel::protocol::IBusHeaderDecode(raw, n, b->PendingHeader);
        uint32_t capacity = 0;
        NPipeGetInCapacity(b->Pipe, &capacity);
        const uint32_t size = b->PendingHeader.Size;
        // The first test keeps the subtraction from wrapping: Size 20 would give a huge unsigned
        // value. The second refuses data that could never be in the pipe all at once, which the
        // wait for the complete data part relies on.
        if (size < kIBusHeaderSize || size - kIBusHeaderSize > capacity) {
            LogMessage("iBusNPBridge: ERROR: Bad frame size (%u bytes), connection dropped", size);
            b->PendingHeader = iBusMessageHeader{};
            b->Refused = true;
            NPipeAbort(b->Pipe);
            return false;
        }
        // count was taken before the header was read. Of 100 bytes, 72 are left for the data.
        count -= n;
    }
    const uint32_t data_length = b->PendingHeader.Size - kIBusHeaderSize;
    // The decoded header stays in PendingHeader, so a later call resumes here without reading it
    // again.
    if (count < data_length) return false;
    uint8_t* data = b->Frame + kIBusHeaderSize;
    if (data_length > 0) {
        uint32_t n = data_length;
        NPipeRead(b->Pipe, data, &n);
        if (n != data_length) {
            LogMessage("iBusNPBridge: ERROR: Data Read Error (%d != %d)", static_cast<int>(n),
                       static_cast<int>(data_length));
            return false;
        }
    }
    iBusMessage* m = iBusMessageCreateFromHeader(b->Bus, &b->PendingHeader, data, data_length);
    if (m == nullptr) {
        LogMessage("iBusNPBridge: ERROR: Can not create iBus message");
    } else {
        if (iBusPostMessage(b->Bus, m, nullptr)) {
            LOG_TRACE("BusNPBridge: Message received from NPipe passed to Bus (Data=%d bytes)",
                      static_cast<int>(data_length));
        } else {
            LogMessage("iBusNPBridge: ERROR: Can not Post iBus message");
        }
        // Drops the reference from the creation, whether the post worked or not.
        iBusMessageRelease(b->Bus, m);
    }
    // The frame has been read from the pipe even if no message came of it, so the next bytes are
    // taken as a new header.
    b->PendingHeader = iBusMessageHeader{};
    return true;
}

void BridgeThread(void* arg) {
    iBusNPBridge* b = static_cast<iBusNPBridge*>(arg);
    for (;;) {
        bool moved = BusToPipe(b);
        // The call stands before moved so that it is made even when BusToPipe has already moved
        // something; the other way round, steady sending would hold up receiving.
        moved = PipeToBus(b) || moved;
        // Checked in every round and before the continue, so constant traffic can't delay a stop.
        if (OsThreadIsStopRequested(b->Thread)) return;
        if (moved) continue;
        // Woken by the pipe only when the next step can move: the rest of
        // the frame (or a header) has come in, or the oldest message fits.
        uint32_t read_count = 0;
        if (!b->Refused) {
            // A pending header with Size 128 asks for the remaining 100 bytes; with none pending,
            // the 28 of the next header are asked for. After a refusal it stays 0.
            read_count = b->PendingHeader.Size != 0 ? b->PendingHeader.Size - kIBusHeaderSize
                                                    : kIBusHeaderSize;
        }
        // Usable without a reference of its own: while the thread runs, only this thread removes
        // messages from the queue.
        iBusMessage* head = static_cast<iBusMessage*>(PtrListGetAt(b->Queue, 0));
        NPipeSetIoWanted(b->Pipe, read_count, head != nullptr ? head->Header.Size : 0);
        HANDLE wait[3] = {OsThreadGetStopEvent(b->Thread), b->QueueEvent, NPipeGetIoEvent(b->Pipe)};
        // The 20 ms limit makes the loop look at the queue and the pipe again even if none of the
        // three events is set.
        WaitForMultipleObjects(3, wait, FALSE, 20);
    }
}

void OnBusMessage(iBusMessage* message, void* user) {
    iBusNPBridge* b = static_cast<iBusNPBridge*>(user);
    // The queue needs its own reference, since the message waits there after the callback has
    // returned. It is taken before the append because the bridge thread may send and release the
    // message as soon as it is in the list.
    if (!iBusMessageAddRef(b->Bus, message)) return;
    if (!PtrListAppend(b->Queue, message)) {
        iBusMessageRelease(b->Bus, message);
        LogMessage("iBusNPBridge: ERROR: Can not add message from iBus to queue");
        return;
    }
    LOG_TRACE("BusNPBridge: Message received from Bus");
    // Set after the append, so the woken thread finds the message in the queue.
    SetEvent(b->QueueEvent);
}

}  // namespace

iBusNPBridge* iBusNPBridgeCreate() {
    iBusNPBridge* b = new (std::nothrow) iBusNPBridge{};
    if (b == nullptr) return nullptr;
    b->Queue = PtrListCreate(1);
    b->Thread = OsThreadCreate();
    b->QueueEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (b->Queue == nullptr || b->Thread == nullptr || b->QueueEvent == nullptr) {
        iBusNPBridgeFree(b);
        return nullptr;
    }
    return b;
}

int iBusNPBridgeStart(iBusNPBridge* bridge, iBus* bus, const uint32_t* addresses, uint32_t count,
                      NPipe* pipe) {
    if (bridge == nullptr || bus == nullptr || addresses == nullptr || count == 0 ||
        pipe == nullptr || bridge->Pipe != nullptr) {
        // A Pipe that is still set means the bridge is running; it must be stopped before it can
        // be started again.
        return 0;
    }
    // Messages left from a run on another bus must be released through that bus, before QueueBus
    // is overwritten. Those from the same bus stay and go out over the new pipe.
    if (bridge->QueueBus != nullptr && bridge->QueueBus != bus) ReleaseQueued(bridge);
    bridge->Bus = bus;
    bridge->QueueBus = bus;
    bridge->Pipe = pipe;
    // Half a frame from the previous pipe must not be continued with bytes from the new one.
    bridge->PendingHeader = iBusMessageHeader{};
    bridge->Refused = false;
    // The addresses are served before the thread reads the first frame: a frame
    // already waiting in the pipe may be answered at once, and the answer must
    // find its way back.
    iBusClientRecord record{bridge, OnBusMessage};
    bridge->Client = iBusRegisterClient(bus, &record, addresses, count);
    if (bridge->Client == nullptr ||
        OsThreadStart(bridge->Thread, BridgeThread, bridge) != OS_STATUS_OK) {
        // The client may already be registered when the thread fails to start, so it is taken
        // back. Clearing Pipe afterwards lets a later start pass the check at the top.
        if (bridge->Client != nullptr) iBusUnregisterClient(bus, bridge->Client);
        bridge->Client = nullptr;
        bridge->Bus = nullptr;
        bridge->Pipe = nullptr;
        return 0;
    }
    return 1;
}

void iBusNPBridgeStop(iBusNPBridge* bridge) {
    if (bridge == nullptr) return;
    // The thread goes first because it uses Bus and Pipe without checking them for null. The
    // client is unregistered next, while Bus is still set.
    OsThreadStop(bridge->Thread);
    if (bridge->Client != nullptr) iBusUnregisterClient(bridge->Bus, bridge->Client);
    bridge->Client = nullptr;
    bridge->Bus = nullptr;
    bridge->Pipe = nullptr;
}

void iBusNPBridgeFree(iBusNPBridge* bridge) {
    if (bridge == nullptr) return;
    iBusNPBridgeStop(bridge);
    // Each queued message still holds a reference that has to be dropped before the list goes.
    // This calls into QueueBus, so that bus must still exist if messages are left.
    if (PtrListGetCount(bridge->Queue) > 0) ReleaseQueued(bridge);
    OsThreadFree(bridge->Thread);
    PtrListDestroy(bridge->Queue);
    if (bridge->QueueEvent != nullptr) CloseHandle(bridge->QueueEvent);
    delete bridge;
}

uint32_t iBusNPBridgeGetQueueCount(iBusNPBridge* bridge) {
    return bridge == nullptr ? 0 : PtrListGetCount(bridge->Queue);
}
