/*
 * Carries reference-counted messages from senders to clients registered by address. A message is
 * created with one reference, posted either to the bus's queue or straight to the implementation,
 * and handed by iBusDispatchMessage to each client that listed its address. The implementation
 * drives the delivery: iBusInit gives it the dispatch and pop functions and the event that signals
 * new messages. One lock guards reference counts and the set of live messages, the other guards
 * the client list and is held through every dispatch, callbacks included.
 */
#include "common/ibus.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "common/log.h"
#include "common/os_layer.h"
#include "common/ptr_list.h"
#include "platform/win32/event.h"

struct iBusClient {
    void* User;
    void (*Callback)(iBusMessage* message, void* user);
    uint32_t* Addresses;
    uint32_t AddressCount;
    bool Removed;  // unregistered during a dispatch; freed after it
};

struct iBus {
    iBusImplementation Impl;
    OsLock* MessagesLock;  // reference counts and the set of live messages
    OsLock* ClientsLock;   // client list and every dispatch
    PtrList* Clients;      // unlocked; guarded by ClientsLock
    PtrList* Queue;        // locked; null with DirectPostMessage
    HANDLE MessageEvent;
    std::unordered_set<iBusMessage*>* Live;
    int DispatchDepth;  // under ClientsLock
    bool HasRemoved;    // under ClientsLock
};

namespace {

void FreeClient(iBusClient* c) {
    OsFree(c->Addresses);
    OsFree(c);
}

// Addresses are compared exactly; there is no wildcard. A client with no addresses searches an
// empty range and so matches nothing.
bool ClientWants(const iBusClient* c, uint32_t address) {
    if (c->Removed || c->Callback == nullptr) return false;
    return std::find(c->Addresses, c->Addresses + c->AddressCount, address) !=
           c->Addresses + c->AddressCount;
}

// Visitor for PtrListForEach: 0 keeps the item, PTRLIST_REMOVE has its node taken out of the list.
// The client is freed here because the list holds only a pointer to it.
int SweepRemoved(void* item, void*) {
    iBusClient* c = static_cast<iBusClient*>(item);
    if (!c->Removed) return 0;
    FreeClient(c);
    return PTRLIST_REMOVE;
}

// Also used for a bus that was only partly built, so parts may still be null. The lists' items are
// not freed here; iBusDestroy empties both lists first.
void FreeBusParts(iBus* bus) {
    PtrListDestroy(bus->Queue);
    PtrListDestroy(bus->Clients);
    OsLockDestroy(bus->ClientsLock);
    OsLockDestroy(bus->MessagesLock);
    if (bus->MessageEvent != nullptr) CloseHandle(bus->MessageEvent);
    delete bus->Live;
    OsFree(bus);
}

}  // namespace

iBus* iBusCreate(iBusImplementation impl) {
    if (impl.Init == nullptr) {
        LogMessage("IBUS: Create ERROR: Implementation->Init = NULL!");
        return nullptr;
    }
    // DispatchDepth and HasRemoved are not assigned below, and FreeBusParts may read parts that
    // were not reached, so this code counts on OsMalloc returning zeroed memory.
    iBus* bus = static_cast<iBus*>(OsMalloc(sizeof(iBus)));
    if (bus == nullptr) {
        LogMessage("IBUS: Create ERROR: Can not allocate bus!");
        return nullptr;
    }
    bus->Impl = impl;
    const char* failure = nullptr;
    bus->Live = new (std::nothrow) std::unordered_set<iBusMessage*>;
    // The chain stops at the first step that fails, and a single exit below logs and frees what
    // was built. An implementation that posts directly ends the chain early, leaving Queue and
    // MessageEvent null.
    if ((bus->MessagesLock = OsLockCreate()) == nullptr || bus->Live == nullptr) {
        failure = "IBUS: Create ERROR: Can not create Messages Spin Lock!";
    } else if ((bus->ClientsLock = OsLockCreate()) == nullptr) {
        failure = "IBUS: Create ERROR: Can not create Clients Spin Lock!";
    } else if ((bus->Clients = PtrListCreate(0)) == nullptr) {
        failure = "IBUS: Create ERROR: Can not create Clients Queue!";
    } else if (impl.DirectPostMessage != nullptr) {
        LogMessage("IBUS: Create: Implementation supports DirectPostMessage! No Message Queue!");
    } else if ((bus->Queue = PtrListCreate(1)) == nullptr ||
               (bus->MessageEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr)) == nullptr) {
        failure = "IBUS: Create ERROR: Can not create Message Queue!";
    }
    if (failure != nullptr) {
        LogMessage("%s", failure);
        FreeBusParts(bus);
        return nullptr;
    }
    return bus;
}

int iBusInit(iBus* bus) {
    if (bus == nullptr || bus->Impl.Init == nullptr) return 0;
    // The record lives on this stack frame, so Init must copy whatever it wants to keep. With
    // direct posting both the pop function and the event are null.
    iBusStartRecord start{bus, iBusDispatchMessage,
                          bus->Impl.DirectPostMessage != nullptr ? nullptr : iBusPopMessage,
                          bus->MessageEvent};
    return bus->Impl.Init(bus->Impl.User, &start);
}

void iBusDeinit(iBus* bus) {
    if (bus != nullptr && bus->Impl.Deinit != nullptr) bus->Impl.Deinit(bus->Impl.User);
}

// Works from the messages inwards: queued ones are released while the lock and the live set still
// exist, then the clients go, then the remaining messages, and the locks last. It does not call
// Deinit, and nothing may use the bus afterwards.
int iBusDestroy(iBus* bus) {
    if (bus == nullptr) return 0;
    if (PtrListGetCount(bus->Queue) > 0) {
        LogMessage("IBUS: Destroy ERROR: there are messages in queue!");
        while (iBusMessage* m = static_cast<iBusMessage*>(PtrListRemoveAt(bus->Queue, 0))) {
            iBusMessageRelease(bus, m);
        }
    }
    // Waits for a dispatch running on another thread to finish before its clients are freed.
    OsLockAcquire(bus->ClientsLock);
    bool registered = false;
    for (PtrListNode* n = bus->Clients->Head; n != nullptr; n = n->Next) {
        // Clients already marked as removed do not count as left behind, so they cause no log
        // message.
        registered = registered || !static_cast<iBusClient*>(n->Item)->Removed;
    }
    if (registered) LogMessage("IBUS: Destroy ERROR: there are registered clients!");
    while (iBusClient* c = static_cast<iBusClient*>(PtrListRemoveAt(bus->Clients, 0))) {
        FreeClient(c);
    }
    OsLockRelease(bus->ClientsLock);
    // Messages still held by their users die with the bus.
    for (iBusMessage* m : *bus->Live) OsFree(m);
    FreeBusParts(bus);
    return 0;
}

iBusClient* iBusRegisterClient(iBus* bus, const iBusClientRecord* record, const uint32_t* addresses,
                               uint32_t count) {
    if (bus == nullptr || record == nullptr) return nullptr;
    // A client without a callback is accepted only when it lists no addresses; dispatches skip it.
    if (record->Callback == nullptr && addresses != nullptr && count != 0) return nullptr;
    if (addresses == nullptr) count = 0;
    iBusClient* c = static_cast<iBusClient*>(OsMalloc(sizeof(iBusClient)));
    if (c == nullptr) return nullptr;
    c->User = record->User;
    c->Callback = record->Callback;
    c->AddressCount = count;
    if (count > 0) {
        c->Addresses = static_cast<uint32_t*>(OsMalloc(sizeof(uint32_t) * count));
        if (c->Addresses == nullptr) {
            OsFree(c);
            return nullptr;
        }
        // The client keeps its own copy, so the caller's array need not outlive this call.
        std::memcpy(c->Addresses, addresses, sizeof(uint32_t) * count);
    }
    OsLockAcquire(bus->ClientsLock);
    // A callback may register a client while its dispatch holds ClientsLock, which requires a lock
    // the same thread can take again. The new client goes to the end of the list, beyond the count
    // that dispatch works with.
    int ok = PtrListAppend(bus->Clients, c);
    OsLockRelease(bus->ClientsLock);
    if (!ok) {
        FreeClient(c);
        return nullptr;
    }
    return c;
}

int iBusUnregisterClient(iBus* bus, iBusClient* client) {
    if (bus == nullptr || client == nullptr) return 0;
    OsLockAcquire(bus->ClientsLock);
    int found = 0;
    // The pointer is looked up in the list before it is read, so one that was already freed is not
    // dereferenced. A second call for the same client during one dispatch finds Removed set and
    // returns 0.
    if (PtrListIndexOf(bus->Clients, client) >= 0 && !client->Removed) {
        found = 1;
        if (bus->DispatchDepth > 0) {
            // A callback of a running dispatch on this thread: the walk still
            // holds the client; it is freed when the dispatch ends.
            client->Removed = true;
            bus->HasRemoved = true;
        } else {
            // Dispatches hold ClientsLock, so with a depth of 0 no callback of this client is
            // running and it can be freed at once.
            PtrListRemove(bus->Clients, client);
            FreeClient(client);
        }
    }
    OsLockRelease(bus->ClientsLock);
    return found;
}

// Header and payload share one block, the payload starting right after the struct. The caller owns
// the first reference and gives it up with iBusMessageRelease. A payload over the limit is refused
// before any size is added up, and a length without data is refused too.
iBusMessage* iBusMessageCreate(iBus* bus, uint32_t address, uint32_t id, const uint32_t* params,
                               uint32_t count, const void* data, uint32_t length) {
    if (bus == nullptr || (data == nullptr && length > 0) || length > kIBusMaxDataSize) {
        return nullptr;
    }
    iBusMessage* m = static_cast<iBusMessage*>(OsMalloc(sizeof(iBusMessage) + length));
    if (m == nullptr) return nullptr;
    m->RefCount = 1;
    m->Header.Size = static_cast<uint32_t>(mirel::protocol::kIBusHeaderSize) + length;
    m->Header.Address = address;
    m->Header.Id = id;
    uint32_t* p[4] = {&m->Header.Param0, &m->Header.Param1, &m->Header.Param2, &m->Header.Param3};
    // Parameters after the fourth are ignored, and a null params sets none.
    for (uint32_t i = 0; params != nullptr && i < count && i < 4; ++i) *p[i] = params[i];
    if (length > 0) std::memcpy(reinterpret_cast<uint8_t*>(m + 1), data, length);
    OsLockAcquire(bus->MessagesLock);
    bool ok = true;
    // The insertion allocates and may throw. Catching it here lets the lock be released and the
    // message freed, and the caller gets null instead of an exception.
    try {
        bus->Live->insert(m);
    } catch (...) {
        ok = false;
    }
    OsLockRelease(bus->MessagesLock);
    if (!ok) {
        OsFree(m);
        return nullptr;
    }
    return m;
}

// The Size in the given header is ignored; the new message's size is worked out from length.
iBusMessage* iBusMessageCreateFromHeader(iBus* bus, const iBusMessageHeader* header,
                                         const void* data, uint32_t length) {
    if (header == nullptr) return nullptr;
    const uint32_t params[4] = {header->Param0, header->Param1, header->Param2, header->Param3};
    return iBusMessageCreate(bus, header->Address, header->Id, params, 4, data, length);
}

int iBusMessageAddRef(iBus* bus, iBusMessage* message) {
    if (bus == nullptr || message == nullptr) return 0;
    OsLockAcquire(bus->MessagesLock);
    // Membership is tested by the pointer's value alone, so a message that has been freed is
    // rejected without being read. The same test comes first in iBusMessageRelease.
    int ok = bus->Live->count(message) != 0 ? 1 : 0;
    if (ok) ++message->RefCount;
    OsLockRelease(bus->MessagesLock);
    if (!ok) LogMessage("IBUS: AddRef ERROR: message is not alive!");
    return ok;
}

int iBusMessageRelease(iBus* bus, iBusMessage* message) {
    if (bus == nullptr || message == nullptr) return 0;
    OsLockAcquire(bus->MessagesLock);
    int ok = bus->Live->count(message) != 0 && message->RefCount > 0 ? 1 : 0;
    // Erased from the set and freed under the same lock, so no other thread can add a reference
    // between the two.
    if (ok && --message->RefCount == 0) {
        bus->Live->erase(message);
        OsFree(message);
    }
    OsLockRelease(bus->MessagesLock);
    if (!ok) LogMessage("IBUS: Release ERROR: message is not alive!");
    return ok;
}

// Points into the message, so it is valid only as long as the caller holds a reference. Changing
// Size through it also changes what iBusMessageGetDataLength reports.
iBusMessageHeader* iBusMessageGetHeader(iBus* bus, iBusMessage* message) {
    if (bus == nullptr || message == nullptr) return nullptr;
    return &message->Header;
}

uint32_t iBusMessageGetDataLength(const iBusMessage* message) {
    // A Size smaller than the header would wrap around in the unsigned subtraction below and give
    // a huge length.
    if (message == nullptr || message->Header.Size < mirel::protocol::kIBusHeaderSize) return 0;
    return message->Header.Size - static_cast<uint32_t>(mirel::protocol::kIBusHeaderSize);
}

const uint8_t* iBusMessageGetData(const iBusMessage* message) {
    if (iBusMessageGetDataLength(message) == 0) return nullptr;
    return reinterpret_cast<const uint8_t*>(message + 1);
}

int iBusPostMessage(iBus* bus, iBusMessage* message, void* argument) {
    if (bus == nullptr || message == nullptr) return 0;
    if (bus->Impl.DirectPostMessage != nullptr) {
        // The argument is used only on this path; the queue does not store it.
        return bus->Impl.DirectPostMessage(bus->Impl.User, message, argument);
    }
    // The queue holds a reference of its own, which passes to whoever removes the message. If the
    // append fails it is given back at once.
    if (!iBusMessageAddRef(bus, message)) return 0;
    if (!PtrListAppend(bus->Queue, message)) {
        iBusMessageRelease(bus, message);
        return 0;
    }
    // Signalled after the append, so a woken reader finds the message. The event resets itself and
    // does not count: two posts may give one wake-up, so a reader should pop until it gets 0.
    SetEvent(bus->MessageEvent);
    return 1;
}

int iBusSendMessage(iBus* bus, uint32_t address, uint32_t id, const uint32_t* params,
                    uint32_t count, const void* data, uint32_t length, void* argument) {
    iBusMessage* m = iBusMessageCreate(bus, address, id, params, count, data, length);
    if (m == nullptr) return 0;
    int r = iBusPostMessage(bus, m, argument);
    // Drops the creator's reference. For a queued message the count goes from 1 to 2 on posting
    // and back to 1 here, and reaches 0 when the reader releases it. If posting failed, this frees
    // the message.
    iBusMessageRelease(bus, m);
    return r;
}

// With remove set, the caller takes over the queue's reference and must release it. Without it the
// message stays queued and the pointer is only borrowed.
int iBusPopMessage(iBus* bus, iBusMessage** out, int remove) {
    if (bus == nullptr || out == nullptr || bus->Queue == nullptr) return 0;
    *out = static_cast<iBusMessage*>(remove != 0 ? PtrListRemoveAt(bus->Queue, 0)
                                                 : PtrListGetAt(bus->Queue, 0));
    return *out != nullptr ? 1 : 0;
}

// Returns how many callbacks ran. The message's count is left alone, so the caller must hold a
// reference throughout.
int iBusDispatchMessage(iBus* bus, iBusMessage* message) {
    if (bus == nullptr || message == nullptr) return 0;
    const uint32_t address = message->Header.Address;
    int called = 0;
    OsLockAcquire(bus->ClientsLock);
    ++bus->DispatchDepth;
    // The clients registered when the dispatch starts, in order; one that a
    // callback unregisters is skipped, not freed, until the walk is over.
    uint32_t count = bus->Clients->Count;
    PtrListNode* node = bus->Clients->Head;
    // Say there are three clients wanting the address, and the first one's callback unregisters
    // the second and registers a fourth. The count stays 3, the second is skipped, the third is
    // called, the fourth waits for a later dispatch, and the result is 2.
    for (uint32_t i = 0; i < count && node != nullptr; ++i, node = node->Next) {
        iBusClient* c = static_cast<iBusClient*>(node->Item);
        if (!ClientWants(c, address)) continue;
        c->Callback(message, c->User);
        ++called;
    }
    // A callback may dispatch again, so only the outermost call sweeps; an inner one would free
    // nodes and clients the outer walk still stands on.
    if (--bus->DispatchDepth == 0 && bus->HasRemoved) {
        bus->HasRemoved = false;
        PtrListForEach(bus->Clients, SweepRemoved, nullptr);
    }
    OsLockRelease(bus->ClientsLock);
    return called;
}
