// RecAgentBus: the recorder agent's message bus.
//
// Kernel clients hand it records tagged with a channel name (Send, Post);
// up to eight user-mode clients each own a byte FIFO and a filter of channel
// names and collect the records their filter accepts with the user commands
// (RunCommand). The logic is written once against twelve operations that the
// device implements over its FIFOs (Read ... GetIrql, in this order).
//
// Records in a FIFO are the 40-byte stored header followed by its data; the
// bus writes a record only when header and data fit together, so a FIFO holds
// whole records, except that a read may have moved the first record's header
// into the client's PendingHeader.
//
// Each client belongs to the file object that opened it (Owner): a command
// naming another handle's client is refused with STATUS_ACCESS_DENIED, and the
// handle's cleanup closes its clients (CloseClientsOf). A preallocated slot
// that no client holds (InUse 0) counts as closed for every operation.
#pragma once

#include <cstdint>

#include "platform/kernel/ntdef.h"
#include "protocol/ioctl_request.h"
#include "protocol/rec_agent.h"

struct RecAgentClient {
    RecAgentFilter Filter;
    // A stored header that a read took out of the FIFO without delivering it;
    // while PendingValid is set the FIFO begins with that record's data.
    uint8_t PendingHeader[mirel::protocol::kRecAgentHeaderSize];
    ULONG PendingValid;
    ULONG Enabled;
    ULONG Preallocated;  // the FIFO buffer lies in the device's pool
    ULONG OwnsBuffer;    // the FIFO buffer was allocated for this slot
    ULONG InUse;         // a preallocated FIFO is taken by an open client
    PVOID Owner;         // the file object that opened the client
};

class RecAgentBus {
  public:
    static constexpr int kClients = 8;
    static constexpr ULONG kPoolTag = 0x206b6444;  // "Ddk "

    RecAgentBus();
    virtual ~RecAgentBus() = default;
    RecAgentBus(const RecAgentBus&) = delete;
    RecAgentBus& operator=(const RecAgentBus&) = delete;

    // ---- The twelve operations of the device ----
    virtual ULONG Read(int client, void* destination, ULONG length) = 0;
    virtual ULONG Write(int client, const void* source, ULONG length) = 0;
    virtual ULONG Used(int client) = 0;
    virtual ULONG Free(int client) = 0;
    virtual void Reset(int client) = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool IsOpen(int client) = 0;
    // A FIFO over buffer (kRecAgentFifoSize bytes, zero-filled) for the first
    // slot without one; owns says whether the slot frees the buffer on
    // Release. The slot index, or -1 when all slots have a FIFO.
    virtual int Allocate(void* buffer, bool owns) = 0;
    // Deletes the slot's FIFO; returns the buffer that the caller must free
    // (the slot owned it), or nullptr.
    virtual void* Release(int client) = 0;
    virtual ULONG TimeMs(ULONG* high) = 0;
    virtual KIRQL GetIrql() = 0;

    // ---- The message logic ----
    // The bus part of the kernel interface's Send and Post: 2 for a "GETVER"
    // Send, else 1. Send posts one "MDMEVT" notice when a client lost the
    // record for lack of room.
    int Send(RecAgentRecordHeader* record, KIRQL irql);
    int Post(RecAgentRecordHeader* record, KIRQL irql);
    bool FilterAccepts(int client, const char* name);
    const void* StampHeader(RecAgentRecordHeader* record, KIRQL irql);

    // ---- Client operations (bus lock held) ----
    bool IsClientOpen(int client);
    int TakePreallocatedClient();
    void ResetClient(int client);
    // Stores a 144-byte filter: names terminated in their eighth byte, Count
    // clamped to 0..16.
    void SetFilter(int client, const uint8_t* filter);
    RecAgentClient& Client(int client) { return clients_[client]; }

    // ---- User commands ----
    // Runs the command of header on data (header.Length bytes, the reply
    // written in place) for the handle owner; writes header.Length and
    // returns the status (STATUS_SUCCESS, STATUS_INVALID_PARAMETER or
    // STATUS_ACCESS_DENIED). Called under the driver lock.
    NTSTATUS RunCommand(IoctlRequestHeader& header, uint8_t* data, PVOID owner);
    // Closes every client that owner opened (its handle is being cleaned up).
    void CloseClientsOf(PVOID owner);

  private:
    // An open client whose owner is someone else.
    bool OwnedByOther(int client, PVOID owner);
    NTSTATUS ReadRecords(IoctlRequestHeader& header, uint8_t* data);
    NTSTATUS OpenClient(IoctlRequestHeader& header, uint8_t* data, PVOID owner);
    // Closes an open client (bus lock not held; takes it).
    void CloseClient(int client);
    void WriteRecord(int client, const uint8_t* header, const RecAgentRecordHeader& record);

    RecAgentClient clients_[kClients];
};
