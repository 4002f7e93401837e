/*
 * Copies a record into the FIFO of each open, enabled client that has room for it and whose filter
 * accepts its channel name, and hands the bytes back when that client reads. Kernel senders come
 * in through Send or Post. User programs come in through RunCommand, which checks ownership before
 * it passes a read or close on. Both sides meet in the FIFOs, and the bus lock is held while
 * records are copied in or out. Reading relies on records having been written whole, because the
 * stored length is the only way to find the next header.
 */
#include "drivers/MrlRecAgent/rec_agent_bus.h"

#include <cstring>

#include "platform/kernel/pool.h"
#include "protocol/le.h"

namespace {

using mirel::protocol::kRecAgentHeaderSize;

// Names compare as terminated strings of at most seven characters.
bool SameName(const char* a, const char* b) {
    return std::strncmp(a, b, kRecAgentNameSize - 1) == 0;
}

ULONG StoredLength(const uint8_t* header) {
    return mirel::le::Get32(header + mirel::protocol::kRecAgentOffDataLength);
}

}  // namespace

RecAgentBus::RecAgentBus() {
    for (RecAgentClient& c : clients_) {
        c = RecAgentClient{};
        c.OwnsBuffer = 1;
    }
}

bool RecAgentBus::IsClientOpen(int client) {
    // The range test must come first: the index can be a user's Param1, so 0xFFFFFFFF arrives here
    // as -1 and must not reach IsOpen or the array.
    if (client < 0 || client >= kClients || !IsOpen(client)) return false;
    const RecAgentClient& c = clients_[client];
    return c.Preallocated == 0 || c.InUse != 0;
}

bool RecAgentBus::OwnedByOther(int client, PVOID owner) {
    // A closed or out-of-range index belongs to nobody, so it passes here and the command itself
    // decides how to answer.
    return IsClientOpen(client) && clients_[client].Owner != owner;
}

int RecAgentBus::TakePreallocatedClient() {
    for (int i = 0; i < kClients; ++i) {
        RecAgentClient& c = clients_[i];
        // Testing and setting InUse must happen under one hold of the bus lock, or two opens could
        // take the same slot.
        if (IsOpen(i) && c.Preallocated == 1 && c.InUse == 0) {
            c.InUse = 1;
            return i;
        }
    }
    return -1;
}

void RecAgentBus::ResetClient(int client) {
    clients_[client].Filter.FilterEnabled = 0;
    // A header left over from the slot's former client would otherwise be delivered ahead of the
    // new client's first record.
    clients_[client].PendingValid = 0;
}

void RecAgentBus::SetFilter(int client, const uint8_t* filter) {
    RecAgentFilter& f = clients_[client].Filter;
    mirel::protocol::RecAgentFilterDecode(filter, mirel::protocol::kRecAgentFilterSize, f);
    // The filter bytes come from the user, so termination is forced before any name is compared.
    for (auto& name : f.Names) name[kRecAgentNameSize - 1] = 0;
    // FilterAccepts indexes Names up to Count, so the clamp keeps it inside the array: -3 becomes
    // 0 and 40 becomes 16.
    if (f.Count < 0) f.Count = 0;
    if (f.Count > static_cast<int32_t>(kRecAgentFilterNames))
        f.Count = static_cast<int32_t>(kRecAgentFilterNames);
}

bool RecAgentBus::FilterAccepts(int client, const char* name) {
    if (!IsClientOpen(client)) return true;
    const RecAgentFilter& f = clients_[client].Filter;
    if (f.FilterEnabled != RECAGENT_FILTER_ON) return true;
    bool listed = false;
    for (int32_t i = 0; i < f.Count && !listed; ++i) listed = SameName(f.Names[i], name);
    // Any mode other than exclude acts as include. With an empty list, exclude therefore accepts
    // every name and include accepts none.
    return f.Mode == RECAGENT_FILTER_EXCLUDE ? !listed : listed;
}

const void* RecAgentBus::StampHeader(RecAgentRecordHeader* record, KIRQL irql) {
    record->TimeMs = TimeMs(&record->TimeMsHigh);
    record->Irql = irql;
    record->Reserved[0] = record->Reserved[1] = 0;
    return record->Data;
}

void RecAgentBus::WriteRecord(int client, const uint8_t* header,
                              const RecAgentRecordHeader& record) {
    Write(client, header, kRecAgentHeaderSize);
    // A record without data is stored as its header alone. Callers have already checked that both
    // parts fit.
    if (record.DataLength > 0) Write(client, record.Data, record.DataLength);
}

int RecAgentBus::Send(RecAgentRecordHeader* record, KIRQL irql) {
    if (SameName(record->Name, RECAGENT_CHANNEL_GETVER)) return RECAGENT_VERSION;
    // The sum is 64-bit because a 32-bit one could wrap: a DataLength of 0xFFFFFFF0 plus 40 would
    // give 24 and seem to fit.
    const uint64_t needed = uint64_t{record->DataLength} + kRecAgentHeaderSize;
    bool overrun = false;
    bool stamped = false;
    uint8_t stored[kRecAgentHeaderSize];
    Lock();
    for (int c = 0; c < kClients; ++c) {
        if (!IsClientOpen(c) || clients_[c].Enabled == 0 || !FilterAccepts(c, record->Name))
            continue;
        if (Free(c) < needed) {
            overrun = true;
            continue;
        }
        // Stamping waits for the first client that takes the record and happens once, so all
        // copies carry the same time.
        if (!stamped) {
            StampHeader(record, irql);
            mirel::protocol::RecAgentHeaderEncode(*record, stored);
            stamped = true;
        }
        WriteRecord(c, stored, *record);
    }
    Unlock();
    // One notice is sent however many clients lost the record, and it goes to every client whose
    // filter accepts the notice's channel. It follows Unlock because Post takes the bus lock
    // itself.
    if (overrun) {
        uint8_t data[mirel::protocol::kRecAgentOverrunSize];
        mirel::protocol::RecAgentOverrunEncode(record->Name, data);
        RecAgentRecordHeader notice{};
        mirel::protocol::RecAgentSetName(notice, RECAGENT_CHANNEL_OVERRUN);
        notice.Kind = RECAGENT_KIND_POSTED;
        notice.DataLength = sizeof(data);
        notice.Data = data;
        // Post drops silently when a FIFO is full, so a notice that does not fit cannot cause
        // another notice.
        Post(&notice, irql);
    }
    return RECAGENT_DONE;
}

int RecAgentBus::Post(RecAgentRecordHeader* record, KIRQL irql) {
    const uint64_t needed = uint64_t{record->DataLength} + kRecAgentHeaderSize;
    uint8_t stored[kRecAgentHeaderSize];
    Lock();
    for (int c = 0; c < kClients; ++c) {
        if (!IsClientOpen(c) || clients_[c].Enabled == 0 || !FilterAccepts(c, record->Name) ||
            Free(c) < needed)
            continue;
        StampHeader(record, irql);
        mirel::protocol::RecAgentHeaderEncode(*record, stored);
        WriteRecord(c, stored, *record);
    }
    Unlock();
    return RECAGENT_DONE;
}

NTSTATUS RecAgentBus::ReadRecords(IoctlRequestHeader& header, uint8_t* data) {
    const int client = static_cast<int>(header.Param1);
    uint64_t room = header.Length;
    // Length turns from the room offered into the bytes delivered, so a closed client yields an
    // empty successful read.
    header.Length = 0;
    uint8_t* out = data;
    Lock();
    if (IsClientOpen(client)) {
        RecAgentClient& c = clients_[client];
        for (;;) {
            const ULONG used = Used(client);
            // A pending header of a record without data is still a record.
            if (used == 0 && c.PendingValid == 0) break;
            // Fast path: everything left fits, so it is copied in one piece without looking at
            // record borders. Otherwise records go out singly. With data lengths 10 and 100 and
            // room 100, the first record takes 50 bytes, and the second needs 140 but finds 50.
            if (room >= used + (c.PendingValid ? kRecAgentHeaderSize : 0)) {
                if (c.PendingValid) {
                    std::memcpy(out, c.PendingHeader, kRecAgentHeaderSize);
                    out += kRecAgentHeaderSize;
                    c.PendingValid = 0;
                }
                out += Read(client, out, used);
                break;
            }
            // The length is known only once the header is out of the FIFO, so the header is parked
            // in the client.
            if (c.PendingValid == 0) {
                Read(client, c.PendingHeader, kRecAgentHeaderSize);
                c.PendingValid = 1;
            }
            const ULONG length = StoredLength(c.PendingHeader);
            // The parked header stays valid for the next read. In the example above, that read
            // finds 100 bytes used plus the 40 parked, and room 140 delivers both.
            if (room < uint64_t{length} + kRecAgentHeaderSize) break;
            std::memcpy(out, c.PendingHeader, kRecAgentHeaderSize);
            c.PendingValid = 0;
            out += kRecAgentHeaderSize;
            out += Read(client, out, length);
            room -= uint64_t{length} + kRecAgentHeaderSize;
        }
    }
    Unlock();
    header.Length = static_cast<uint32_t>(out - data);
    return STATUS_SUCCESS;
}

NTSTATUS RecAgentBus::OpenClient(IoctlRequestHeader& header, uint8_t* data, PVOID owner) {
    using mirel::protocol::kRecAgentClientRequestSize;
    using mirel::protocol::kRecAgentOffClientIndex;
    if (header.Length != kRecAgentClientRequestSize) return STATUS_INVALID_PARAMETER;
    // Gives the slot its filter and owner and enables it (bus lock held).
    auto arm = [&](int client) {
        ResetClient(client);
        SetFilter(client, data);
        clients_[client].Owner = owner;
        clients_[client].Enabled = 1;
    };
    Lock();
    int client = TakePreallocatedClient();
    if (client >= 0) {
        // A preallocated FIFO outlives its clients, so bytes left by the former one are dropped
        // before the slot is armed.
        Reset(client);
        arm(client);
    }
    Unlock();
    if (client < 0) {
        // A new FIFO: its buffer is taken from the pool before the bus lock
        // raises the IRQL above the pool's limit.
        void* buffer =
            ExAllocatePoolWithTag(NonPagedPool, mirel::protocol::kRecAgentFifoSize, kPoolTag);
        if (buffer != nullptr) {
            Lock();
            client = Allocate(buffer, true);
            if (client >= 0) arm(client);
            Unlock();
            // Without a free slot nothing took the buffer over, so it is returned here.
            if (client < 0) ExFreePoolWithTag(buffer, kPoolTag);
        }
    }
    // The index overwrites part of the request in place, after the filter has been read from it. A
    // failed open stores -1.
    mirel::le::Put32(data + kRecAgentOffClientIndex, static_cast<uint32_t>(client));
    return client < 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

void RecAgentBus::CloseClient(int client) {
    Lock();
    void* buffer = nullptr;
    RecAgentClient& c = clients_[client];
    // A preallocated slot keeps its FIFO and is only marked free. Any other slot loses its FIFO,
    // and the buffer is freed after Unlock.
    if (c.Preallocated)
        c.InUse = 0;
    else
        buffer = Release(client);
    c.Enabled = 0;
    c.Owner = nullptr;
    Unlock();
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTag);
}

void RecAgentBus::CloseClientsOf(PVOID owner) {
    for (int c = 0; c < kClients; ++c) {
        Lock();
        const bool mine = IsClientOpen(c) && clients_[c].Owner == owner;
        // CloseClient takes the bus lock itself, so it is released before the call.
        Unlock();
        if (mine) CloseClient(c);
    }
}

NTSTATUS RecAgentBus::RunCommand(IoctlRequestHeader& header, uint8_t* data, PVOID owner) {
    const int client = static_cast<int>(header.Param1);
    // Only these commands use Param1 as a client index. The others skip the ownership test.
    switch (header.Code) {
        case RECAGENT_ENABLE_CLIENT:
        case RECAGENT_DISABLE_CLIENT:
        case RECAGENT_READ:
        case RECAGENT_CLOSE_CLIENT:
        case RECAGENT_SET_FILTER: {
            Lock();
            const bool other = OwnedByOther(client, owner);
            Unlock();
            if (other) {
                header.Length = 0;
                return STATUS_ACCESS_DENIED;
            }
            break;
        }
        default:
            break;
    }
    switch (header.Code) {
        case RECAGENT_ENABLE_CLIENT:
        case RECAGENT_DISABLE_CLIENT:
            if (IsClientOpen(client))
                clients_[client].Enabled = header.Code == RECAGENT_ENABLE_CLIENT ? 1 : 0;
            return STATUS_SUCCESS;
        case RECAGENT_READ:
            return ReadRecords(header, data);
        case RECAGENT_OPEN_CLIENT:
            return OpenClient(header, data, owner);
        case RECAGENT_CLOSE_CLIENT: {
            Lock();
            const bool open = IsClientOpen(client);
            Unlock();
            if (!open) return STATUS_INVALID_PARAMETER;
            CloseClient(client);
            return STATUS_SUCCESS;
        }
        case RECAGENT_SET_FILTER: {
            Lock();
            const bool ok =
                IsClientOpen(client) && header.Length == mirel::protocol::kRecAgentFilterSize;
            if (ok) SetFilter(client, data);
            Unlock();
            return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        }
        case RECAGENT_LOG_TEXT: {
            RecAgentRecordHeader record{};
            mirel::protocol::RecAgentSetName(record, RECAGENT_CHANNEL_TRACE);
            record.Kind = RECAGENT_KIND_SENT;
            // The length stops at the first zero byte or at header.Length, so unterminated text is
            // not read past its end.
            record.DataLength =
                static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(data), header.Length));
            record.Data = data;
            Send(&record, PASSIVE_LEVEL);
            header.Length = 0;
            return STATUS_SUCCESS;
        }
        case RECAGENT_APP_EVENT: {
            RecAgentRecordHeader record{};
            mirel::protocol::RecAgentSetName(record, RECAGENT_CHANNEL_APPEVENT);
            record.Kind = RECAGENT_KIND_POSTED;
            record.DataLength = header.Length;
            record.Data = data;
            // Unlike the text command, which uses Send, an event that finds a FIFO full is dropped
            // without a notice.
            Post(&record, PASSIVE_LEVEL);
            header.Length = 0;
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_PARAMETER;
    }
}
