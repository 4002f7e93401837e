/*
 * Turns register reads and writes into vendor requests that go to the adapter one after another,
 * and keeps a copy of the values last known. Out and OutBits work from that mirror; Write and In
 * wrap one access in an IOQueueRequest, which Submit either sends or lists. m_InFlight is the
 * single sending slot: OnCompleteRequest updates the mirror, deletes the request and lets
 * StartNext pass the slot on. m_ListLock ties the list, the mirror values and the counts of queued
 * writes together, and OutBits takes m_BitsLock before it. A caller that needs the requests
 * finished calls Complete below DISPATCH_LEVEL.
 */
#include "drivers/jxusbvip/device/io_queue.h"

#include <cstring>

#include "platform/kernel/interlocked.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/poll.h"

namespace {

struct RegisterName {
    ULONG reg;
    const char* name;
};
// Used by Dump alone. Register 23 can be read and written but has no entry here, so a dump does
// not show it.
constexpr RegisterName kNames[] = {
    {0, "SGS7554_REVISION"},      {1, "SGS7554_AFE_POWER"},    {2, "SGS7554_SSI_CTRL"},
    {3, "SGS7554_FIFO_MASK"},     {4, "SGS7554_AFE_COUNTER"},  {6, "SGS7554_SSI_COUNTER"},
    {8, "SGS7554_GPIO_DIR"},      {10, "SGS7554_GPIO_OUT"},    {12, "SGS7554_GPIO_MASK"},
    {14, "SGS7554_GPIO_INV"},     {21, "SGS7554_GPIO_STATUS"}, {25, "SGS7554_FIFO_CTRL_LOW"},
    {26, "SGS7554_FIFO_CTRL_HI"},
};

constexpr ULONG kReadAllOrder[] = {0, 1, 2, 3, 4, 6, 8, 10, 12, 14, 25, 26, 21};
constexpr int64_t kDrainMs = 1000;
constexpr int64_t kSecondDrainMs = 10000;

}  // namespace

IOQueue::IOQueue(USBLowerDevice* lower) : m_Trace("IOQueue"), m_Lower(lower) {
    InitializeListHead(&m_List);
    KeInitializeSpinLock(&m_ListLock);
    KeInitializeSpinLock(&m_BitsLock);
    for (MirrorEntry& e : m_Mirror) {
        // Until a register is written or read its mirror holds 0xFFFF, so a first write of exactly
        // that value is skipped unless IOQ_FORCE is given.
        e.Value = 0xFFFF;
        e.Status = 0;
    }
}

IOQueue::~IOQueue() {
    // Requests still waiting are dropped (the device is going away).
    KIRQL old;
    // Only listed requests are dropped here. The one in flight is not in the list, and its
    // completion reaches the queue through r->Queue, so it must have completed before the queue is
    // destroyed.
    KeAcquireSpinLock(&m_ListLock, &old);
    while (!IsListEmpty(&m_List)) {
        auto* r = CONTAINING_RECORD(RemoveHeadList(&m_List), IOQueueRequest, Links);
        Forget(r);
    }
    KeReleaseSpinLock(&m_ListLock, old);
}

// Registers 0 and 21 can only be read, and gaps such as 5 are refused both ways. The highest
// number accepted is 26, below kIoQueueRegisters, so a register that passes can index the mirror
// and the write counts without another check.
bool IOQueue::IsRegister(ULONG reg, bool write) {
    switch (reg) {
        case SGS7554_REVISION:
        case SGS7554_GPIO_STATUS:
            return !write;
        case 1:
        case 2:
        case 3:
        case 4:
        case 6:
        case 8:
        case 10:
        case 12:
        case 14:
        case 23:
        case 25:
        case 26:
            return true;
        default:
            return false;
    }
}

bool IOQueue::Valid(ULONG reg, bool write) {
    const bool ok = IsRegister(reg, write);
    if (!ok)
        TRACE_CH(m_Trace, 0, "Invalid operation with reg. %lX!", static_cast<unsigned long>(reg));
    return ok;
}

// The request carries its own URB and data buffer, so it must stay allocated until the bus has
// completed it. Short transfers are allowed for reads, which means a short answer can arrive with
// a good status; OnCompleteRequest therefore checks the length itself.
IOQueueRequest* IOQueue::NewRequest(ULONG reg, bool read, USHORT value) {
    auto* r = new IOQueueRequest;
    if (r == nullptr) return nullptr;
    std::memset(&r->Urb, 0, sizeof r->Urb);
    std::memset(r->Data, 0, sizeof r->Data);
    r->Links.Flink = r->Links.Blink = nullptr;
    r->Queue = this;
    r->Register = reg;
    r->Read = read;
    r->Urb.Hdr.Length = sizeof r->Urb;
    r->Urb.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    if (read) {
        r->Urb.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        r->Urb.TransferBuffer = r->Data;
        r->Urb.TransferBufferLength = 2;
        // The top bit of the request byte marks a read: register 10 is read with 0x8A and written
        // with 0x0A.
        r->Urb.Request = static_cast<UCHAR>(reg | 0x80);
    } else {
        r->Urb.Request = static_cast<UCHAR>(reg);
        r->Urb.Value = value;
    }
    return r;
}

BOOLEAN IOQueue::Out(ULONG reg, USHORT value, ULONG flags) {
    // A register whose last request failed may not hold its mirror value:
    // the write goes out even when the mirror agrees.
    const bool send =
        (flags & IOQ_FORCE) != 0 || reg >= kIoQueueRegisters || Mirror(reg) != value || IsBad(reg);
    TRACE_CH(m_Trace, 1, "Out(0x%lX=>0x%lX)%s", static_cast<unsigned long>(reg),
             static_cast<unsigned long>(value), send ? "" : " - No physical writing!");
    if (!send) return TRUE;
    Write(reg, value);
    // The read-back is queued behind the write. It is also what clears a Bad mark, because a
    // successful write leaves the status word alone.
    if ((flags & IOQ_NO_READBACK) == 0) In(reg);
    return TRUE;
}

// Example with the mirror at 0x10C8, set 0x0800 and clear 0x0008: 0x10C8 & ~0x0008 is 0x10C0, and
// with 0x0800 added the result is 0x18C0. A bit in both masks ends up set. The lock is held until
// Out has put the new value into the mirror, so the next caller builds on it.
USHORT IOQueue::OutBits(ULONG reg, USHORT set, USHORT clear, ULONG flags) {
    if (reg >= kIoQueueRegisters) return 0;
    KIRQL old;
    KeAcquireSpinLock(&m_BitsLock, &old);
    const USHORT value = static_cast<USHORT>((Mirror(reg) & ~clear) | set);
    Out(reg, value, flags);
    KeReleaseSpinLock(&m_BitsLock, old);
    return value;
}

void IOQueue::Write(ULONG reg, USHORT value) {
    if (!Valid(reg, true)) return;
    IOQueueRequest* r = NewRequest(reg, false, value);
    if (r != nullptr) {
        Submit(r);
        return;
    }
    KIRQL old;
    KeAcquireSpinLock(&m_ListLock, &old);
    WriteNoFence(&m_Mirror[reg].Value, value);
    KeReleaseSpinLock(&m_ListLock, old);
}

void IOQueue::In(ULONG reg) {
    if (!Valid(reg, false)) return;
    IOQueueRequest* r = NewRequest(reg, true, 0);
    if (r != nullptr) Submit(r);
}

void IOQueue::ReadAll() {
    for (ULONG reg : kReadAllOrder) In(reg);
}

ULONG IOQueue::Waiting() {
    ULONG n = 0;
    KIRQL old;
    KeAcquireSpinLock(&m_ListLock, &old);
    for (PLIST_ENTRY e = m_List.Flink; e != &m_List; e = e->Flink) ++n;
    KeReleaseSpinLock(&m_ListLock, old);
    return n;
}

// The count must go down once for each write that Submit counted, whether it completed or was
// dropped. A count left above zero would make every later read of that register be ignored.
void IOQueue::Forget(IOQueueRequest* request) {
    if (!request->Read) InterlockedDecrement(&m_WritesQueued[request->Register]);
    delete request;
}

// Takes ownership of the request: it may be deleted before this returns, so a caller must not
// touch it afterwards. FALSE means that it was dropped.
BOOLEAN IOQueue::Submit(IOQueueRequest* request) {
    const bool dropped = m_Lower == nullptr || m_Lower->NotResponding();
    // Whether the request goes now or waits is decided and the list changed
    // in one step: a completion hands the slot on under the same lock, so a
    // request is never listed behind a slot that was just given up. A
    // write's value goes into the mirror in that same step: two writers of
    // one register send their values in the order the mirror took them.
    bool wait = false;
    KIRQL old;
    KeAcquireSpinLock(&m_ListLock, &old);
    if (!request->Read) {
        WriteNoFence(&m_Mirror[request->Register].Value, request->Urb.Value);
        InterlockedIncrement(&m_WritesQueued[request->Register]);
    }
    if (!dropped) {
        // The exchange both tests and takes the slot: an old value of 0 makes this caller the
        // sender, 1 puts the request at the end of the list.
        wait = InterlockedExchange(&m_InFlight, 1) != 0;
        if (wait) InsertTailList(&m_List, &request->Links);
    }
    KeReleaseSpinLock(&m_ListLock, old);
    if (dropped) {
        Forget(request);
        return FALSE;
    }
    // Runs after the lock is released because Waiting takes m_ListLock itself. The request is not
    // used here, since a completion may already have sent and deleted it.
    if (wait) {
        if (m_Trace.On(3)) m_Trace.Print("Fifo contains %ld packets", static_cast<long>(Waiting()));
        if (m_OnQueued != nullptr) m_OnQueued(m_OnQueuedContext);
        return TRUE;
    }
    if (Send(request)) return TRUE;
    // Send has deleted the request, so no completion will pass the slot on; without this call the
    // listed requests would wait for ever.
    StartNext();
    return FALSE;
}

bool IOQueue::Send(IOQueueRequest* request) {
    if (m_Lower == nullptr || m_Lower->NotResponding()) {
        Forget(request);
        return false;
    }
    PIRP irp = m_Lower->BuildUrbIrp(reinterpret_cast<PURB>(&request->Urb));
    if (irp == nullptr) {
        Forget(request);
        return false;
    }
    IoSetCompletionRoutine(irp, OnCompleteRequest, request, TRUE, TRUE, TRUE);
    // A request the bus refuses completes all the same, and its completion
    // hands the slot on.
    IoCallDriver(m_Lower->DeviceObject(), irp);
    return true;
}

// Loops because Send can drop a request, for instance when the device stopped responding: the slot
// is then still held and the next request is tried. m_InFlight goes back to 0 only under the lock
// and with an empty list.
void IOQueue::StartNext() {
    while (true) {
        IOQueueRequest* next = nullptr;
        KIRQL old;
        KeAcquireSpinLock(&m_ListLock, &old);
        if (IsListEmpty(&m_List))
            InterlockedExchange(&m_InFlight, 0);
        else
            next = CONTAINING_RECORD(RemoveHeadList(&m_List), IOQueueRequest, Links);
        KeReleaseSpinLock(&m_ListLock, old);
        if (next == nullptr || Send(next)) return;
    }
}

NTSTATUS IOQueue::OnCompleteRequest(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<IOQueueRequest*>(context);
    IOQueue* q = r->Queue;
    const NTSTATUS status = irp->IoStatus.Status;
    const ULONG length = r->Urb.TransferBufferLength;
    TRACE_CH(q->m_Trace, 4, "OnCompleteRequest, status %lX, buffer of %ld",
             static_cast<unsigned long>(status), static_cast<long>(length));
    MirrorEntry& m = q->m_Mirror[r->Register];
    // Completions come one at a time (one request is in flight): only they
    // change the status word.
    const auto setStatus = [&m](bool bad) {
        const USHORT now = ReadNoFence(&m.Status);
        WriteNoFence(&m.Status, static_cast<USHORT>(bad ? now | kBad : now & ~kBad));
    };
    if (!NT_SUCCESS(status) || !USBD_SUCCESS(r->Urb.Hdr.Status)) {
        TRACE_CH(q->m_Trace, 0, "Complete with bad status 0x%lX, reg. 0x%lX",
                 static_cast<unsigned long>(status), static_cast<unsigned long>(r->Register));
        setStatus(true);
        if (q->m_Lower != nullptr) q->m_Lower->NoteUsbStatus(r->Urb.Hdr.Status);
    } else if (r->Read && length == 2) {
        // The low byte comes first: bytes 0x00, 0x02 give 0x0200.
        const auto value = static_cast<USHORT>(r->Data[0] | r->Data[1] << 8);
        KIRQL old;
        KeAcquireSpinLock(&q->m_ListLock, &old);
        // A write queued after this read is on its way: the mirror already
        // holds the newer value.
        const bool newer = q->m_WritesQueued[r->Register] != 0;
        if (!newer) {
            WriteNoFence(&m.Value, value);
            setStatus(false);
        }
        KeReleaseSpinLock(&q->m_ListLock, old);
        if (newer)
            TRACE_CH(q->m_Trace, 2, "Complete Input req. 0x%lX: newer value queued",
                     static_cast<unsigned long>(r->Register));
        else
            TRACE_CH(q->m_Trace, 2, "Complete Input req. 0x%lX = 0x%lX",
                     static_cast<unsigned long>(r->Register), static_cast<unsigned long>(value));
    } else if (r->Read && q->m_WritesQueued[r->Register] != 0) {
        TRACE_CH(q->m_Trace, 2, "Complete Input req. 0x%lX: newer value queued",
                 static_cast<unsigned long>(r->Register));
    } else if (r->Read) {
        TRACE_CH(q->m_Trace, 0, "Invalid buffer size!");
        setStatus(true);
    }
    // For a write this lowers the count before the next request is sent, so a read-back sent next
    // does not see its own write as a newer one.
    q->Forget(r);
    // The slot goes to the next request waiting, or is given up.
    q->StartNext();
    // The queue is not touched after StartNext, which may have made it idle. Returning
    // STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager away from the IRP freed here.
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

BOOLEAN IOQueue::IsEmpty() {
    KIRQL old;
    KeAcquireSpinLock(&m_ListLock, &old);
    const bool empty = IsListEmpty(&m_List);
    KeReleaseSpinLock(&m_ListLock, old);
    return empty ? TRUE : FALSE;
}

// An empty list is not enough: the request being sent has already left it and shows only in
// m_InFlight.
bool IOQueue::Idle() {
    return IsEmpty() && m_InFlight == 0;
}

// TRUE means that the wait was made, and it is returned even when both waits ran out.
BOOLEAN IOQueue::Complete() {
    const bool sync = KeGetCurrentIrql() < DISPATCH_LEVEL;
    TRACE_CH(m_Trace, 1, "Complete... IsSyncContext = %d", sync ? 1 : 0);
    if (!sync) {
        TRACE_CH(m_Trace, 1, "Completed.");
        return FALSE;
    }
    if (!mirel::kernel::PollFor(kDrainMs, [this] { return Idle(); })) {
        TRACE_CH(m_Trace, 0, "Set complete timeout");
        TRACE_CH(m_Trace, 0, "Complete timeout... Trying to read register...");
        // This read joins the end of the queue, so the second, longer wait covers it along with
        // everything queued before it.
        In(SGS7554_SSI_COUNTER);
        if (!mirel::kernel::PollFor(kSecondDrainMs, [this] { return Idle(); }))
            TRACE_CH(m_Trace, 0, "Set second complete timeout");
    }
    TRACE_CH(m_Trace, 1, "Completed.");
    return TRUE;
}

void IOQueue::Dump() {
    TRACE_CH(m_Trace, 0, "?IO image");
    for (const RegisterName& n : kNames)
        TRACE_CH(m_Trace, 0, "?%s = 0x%lX, %s", n.name, static_cast<unsigned long>(Mirror(n.reg)),
                 IsBad(n.reg) ? "Bad" : "OK");
    TRACE_CH(m_Trace, 0, "?Fifo status: %ld packets, pending %ld", static_cast<long>(Waiting()),
             static_cast<long>(m_InFlight.load()));
}
