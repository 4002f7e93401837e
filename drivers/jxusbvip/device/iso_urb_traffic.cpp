/*
 * Sizes and places the buffers of an isochronous stream, sends its URBs and tracks them until they
 * return. Each submission wraps a URB in an IRP, raises a pending count and calls the lower
 * device; the completion routine reports to the owner and then lowers that count. The wait polls
 * both counts, so the order of counting, owner call and release is what lets a caller tear down
 * after it succeeds.
 */
#include "drivers/jxusbvip/device/iso_urb_traffic.h"

#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "drivers/jxusbvip/device/usb_pipe.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/poll.h"

namespace {

unsigned long Hex(LONG v) {
    return static_cast<unsigned long>(static_cast<uint32_t>(v));
}

unsigned long Low32(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

// A transfer the bus failed as a whole keeps a status that says so.
void MarkCancelled(PIRP irp, PURB urb) {
    // Only a URB that still reads as success is overwritten, so a more specific USB error
    // survives.
    if (urb != nullptr && !NT_SUCCESS(irp->IoStatus.Status) && USBD_SUCCESS(urb->UrbHeader.Status))
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
}

}  // namespace

IsoUrbTraffic::IsoUrbTraffic(USBLowerDevice* lower, Owner* owner, cTraceChannel& trace)
    : m_Lower(lower), m_Owner(owner), m_Trace(trace) {}

bool IsoUrbTraffic::OutputBlockBytes(ULONG rate, ULONG packets, ULONG bytesPerSample,
                                     ULONG inputPacket, ULONG* bytes) {
    // Widened to 64 bits before multiplying. With one frame per millisecond, 9600 * 40 * 2 =
    // 768000 gives 768 bytes; a remainder means the rate does not fit this packet count.
    const uint64_t product = static_cast<uint64_t>(rate) * packets * bytesPerSample;
    *bytes = static_cast<ULONG>(product / 1000);
    const bool whole = product % 1000 == 0;
    TRACE_CH(m_Trace, 0,
             "Setup(%s): Rate %ld, %ld packets, nInputPacket = %ld, nOutputBufferSize = %ld",
             whole ? "Good" : "Bad", static_cast<long>(rate), static_cast<long>(packets),
             static_cast<long>(inputPacket), static_cast<long>(*bytes));
    return whole;
}

ULONG IsoUrbTraffic::QueueBytes(ULONG blockBytes) {
    // Blocks of 768 bytes fit five times in 4096, giving 3840. A block larger than a page gives 0.
    const ULONG queue = blockBytes != 0 ? kPage / blockBytes * blockBytes : 0;
    if (queue == 0) {
        TRACE_CH(m_Trace, 0, "ERROR: Can not calculate QueueSize.");
        return 0;
    }
    TRACE_CH(m_Trace, 1, "Calculate QueueSize finished %ld(%lX)", static_cast<long>(queue),
             static_cast<unsigned long>(queue));
    return queue;
}

ULONG IsoUrbTraffic::PlaceInputBuffers(UCHAR* const* pages, ULONG nPages, ULONG n, ULONG size,
                                       UCHAR** buffers) {
    ULONG page = 0;
    ULONG offset = 0;
    ULONG placed = 0;
    for (; placed < n; ++placed) {
        // With size 1500 the third buffer would end at 4500, so it starts the next page. A result
        // below n means the pages ran out.
        if (offset + size > kPage) {
            ++page;
            offset = 0;
        }
        if (page >= nPages) break;
        buffers[placed] = pages[page] + offset;
        TRACE_CH(m_Trace, 2, "BufferIn[%d] = %lX", static_cast<int>(placed),
                 Low32(buffers[placed]));
        offset += size;
    }
    return placed;
}

PURB IsoUrbTraffic::BuildStartPacket(UsbPipe* out, ULONG* nextOutFrame, PVOID startBuffer) {
    PURB start = out->BuildIsoUrb(1, 2, false, false, *nextOutFrame, startBuffer, 2);
    // The frame is used up even when the build fails, so the blocks that follow keep their places.
    ++*nextOutFrame;
    if (start == nullptr) TRACE_CH(m_Trace, 0, "ERROR: StartBuffer: NULL Urb built!");
    return start;
}

bool IsoUrbTraffic::SubmitOutput(PURB urb, Output kind, std::atomic<PURB>* holder) {
    auto* c = static_cast<OutputContext*>(SDAllocMemory(sizeof(OutputContext)));
    PIRP irp = c != nullptr ? m_Lower->BuildUrbIrp(urb) : nullptr;
    if (irp == nullptr) {
        TRACE_CH(m_Trace, 0, "ERROR: Can not allocate memory for transfer context");
        SDFreeMemory(c);
        PURB held = urb;
        // Clears the holder only if it still names this URB, and before the free, so no stale
        // pointer stays there.
        if (holder != nullptr) holder->compare_exchange_strong(held, nullptr);
        SDFreeMemory(urb);
        return false;
    }
    *c = OutputContext{this, urb, kind};
    IoSetCompletionRoutine(irp, OnOutputSide, c, TRUE, TRUE, TRUE);
    // Counted before the call because the completion may run before IoCallDriver returns.
    InterlockedIncrement(&m_OutPending);
    const NTSTATUS status = IoCallDriver(m_Lower->DeviceObject(), irp);
    if (!NT_SUCCESS(status)) {
        // The completion may already have freed the URB, so only its address is traced. A refused
        // IRP is also completed, which does the freeing and the count; doing either here would
        // repeat it.
        TRACE_CH(m_Trace, 0, "ERROR: %s Urb %lX submitted %lX",
                 kind == Output::Start ? "Start" : "Outgoing", Low32(urb), Hex(status));
        return false;
    }
    return true;
}

IsoUrbTraffic::Input IsoUrbTraffic::SubmitInput(ULONG slot, PURB urb) {
    if (urb == nullptr || slot >= kMaxInputSlots) return Input::NotSent;
    PIRP irp = m_Lower->BuildUrbIrp(urb);
    if (irp == nullptr) {
        TRACE_CH(m_Trace, 0, "ERROR: Can not allocate memory for transfer context");
        return Input::NotSent;
    }
    InputContext& c = m_In[slot];
    // The context lives in the slot, so a slot must not be sent again while its transfer is
    // pending.
    c = InputContext{this, slot, urb};
    IoSetCompletionRoutine(irp, OnInputSide, &c, TRUE, TRUE, TRUE);
    InterlockedIncrement(&m_InPending);
    const NTSTATUS status = IoCallDriver(m_Lower->DeviceObject(), irp);
    if (!NT_SUCCESS(status)) {
        TRACE_CH(m_Trace, 0, "ERROR: Incoming Urb %lX submitted %lX", Low32(urb), Hex(status));
        // Unlike NotSent, the completion routine still reports this slot to the owner.
        return Input::Refused;
    }
    return Input::Sent;
}

NTSTATUS IsoUrbTraffic::OnOutputSide(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* c = static_cast<OutputContext*>(context);
    // Copied out because the context is freed before the owner is called.
    IsoUrbTraffic* self = c->Self;
    PURB urb = c->Urb;
    const Output kind = c->Kind;
    MarkCancelled(irp, urb);
    IoFreeIrp(irp);
    SDFreeMemory(c);
    self->m_Owner->OnOutputDone(urb, kind);
    SDFreeMemory(urb);
    // Must stay last: once the count reaches 0 a waiter may go on and destroy this object.
    InterlockedDecrement(&self->m_OutPending);
    // The IRP is already freed, so the I/O manager must not go on completing it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS IsoUrbTraffic::OnInputSide(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* c = static_cast<InputContext*>(context);
    IsoUrbTraffic* self = c->Self;
    MarkCancelled(irp, c->Urb);
    IoFreeIrp(irp);
    // If the owner resends the slot from here, the new transfer is counted before this one is
    // dropped, so the count does not touch 0 in between.
    self->m_Owner->OnInputDone(c->Slot);
    InterlockedDecrement(&self->m_InPending);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

BOOLEAN IsoUrbTraffic::WaitForSubmittedBlocksComplete(LONG* budgetMs) {
    TRACE_CH(m_Trace, 0, "WaitForSubmittedBlocksComplete started, %ld In, %ld out.",
             static_cast<long>(m_InPending), static_cast<long>(m_OutPending));
    int64_t used = 0;
    const bool done = mirel::kernel::PollFor(
        *budgetMs, [this] { return Idle(); }, &used);
    // On time-out the budget keeps its input value, and transfers may still be on the bus.
    if (!done) {
        TRACE_CH(m_Trace, 0, "ERROR: WaitForSubmittedBlocksComplete timed out, %ld In, %ld out.",
                 static_cast<long>(m_InPending), static_cast<long>(m_OutPending));
        return FALSE;
    }
    *budgetMs = static_cast<LONG>(used);
    return TRUE;
}
