/*
 * Keeps an interrupt-in read going by letting each good completion send the next. Setup picks the
 * pipe, Enable sends the first transfer, and OnInterrupt frees the finished one, submits again
 * while m_bEnabled is set and hands the packet to the DPC; a bad transfer clears m_bEnabled and
 * ends the chain. m_Urb and m_InCompletion together tell whether a transfer is still alive, and
 * Enable(FALSE) polls both after its abort. They are atomics because completions run beside the
 * caller.
 */
#include "drivers/jxusbvip/device/interrupt_pipe.h"

#include <cstring>

#include "platform/kernel/interlocked.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/poll.h"

InterruptPipe::InterruptPipe(PKDPC dpc, USBLowerDevice* lower)
    : m_Trace("InterruptPipe"), m_Dpc(dpc), m_Lower(lower) {}

InterruptPipe::~InterruptPipe() {
    Close();
}

BOOLEAN InterruptPipe::Setup(UsbPipe* pipe, LONG size) {
    m_bEnabled = 0;
    m_Pipe = nullptr;
    m_PacketSize = 0;
    if (pipe == nullptr) {
        TRACE_CH(m_Trace, 0, "Interrupt Pipe Uninitialized.");
        return FALSE;
    }
    if (pipe->m_Info.PipeType != UsbdPipeTypeInterrupt) {
        TRACE_CH(m_Trace, 0, "ERROR: Invalid pipe type!");
        return FALSE;
    }
    // Only -1 means the endpoint's own size; another negative turns into a huge ULONG and is
    // refused below. A size of 0 passes here, but Enable then refuses it.
    const ULONG packet = size == -1 ? pipe->m_Info.MaximumPacketSize : static_cast<ULONG>(size);
    if (packet > kInterruptPacketMax) {
        TRACE_CH(m_Trace, 0, "ERROR: Interrupt Receiver has not buffer!");
        return FALSE;
    }
    m_Pipe = pipe;
    m_PacketSize = packet;
    return TRUE;
}

void InterruptPipe::Enable(BOOLEAN on) {
    const ULONG want = on ? 1 : 0;
    if (want == m_bEnabled) return;
    if (want && (m_Pipe == nullptr || m_PacketSize == 0)) {
        TRACE_CH(m_Trace, 0, "Can not enable!");
        return;
    }
    // Set before the transfer is sent or aborted, because the completion may run at once and reads
    // it to decide on another transfer.
    m_bEnabled = want;
    if (want) {
        Submit();
        return;
    }
    if (!Outstanding()) return;
    TRACE_CH(m_Trace, 0, "Aborting interrupt transfer...");
    Abort();
    TRACE_CH(m_Trace, 0, "Aborted. Wait for last transfer complete");
    // A completion that saw the pipe still enabled may have sent one more
    // transfer after the abort: that one is aborted too.
    _URB_BULK_OR_INTERRUPT_TRANSFER* aborted = m_Urb;
    while (Outstanding()) {
        mirel::kernel::PollPass();
        _URB_BULK_OR_INTERRUPT_TRANSFER* now = m_Urb;
        // One abort for each new URB; while a completion runs, its URB may not have reached the
        // lower driver yet, so it is left for a later pass.
        if (now != nullptr && now != aborted && m_InCompletion == 0) {
            aborted = now;
            Abort();
        }
    }
    TRACE_CH(m_Trace, 0, "Completed.");
}

void InterruptPipe::Close() {
    // Comes first, while m_Pipe is still set: Abort needs its handle.
    Enable(FALSE);
    m_Pipe = nullptr;
    m_PacketSize = 0;
}

void InterruptPipe::Abort() {
    if (m_Pipe == nullptr || m_Lower == nullptr) return;
    _URB_PIPE_REQUEST urb{};
    urb.Hdr.Length = sizeof urb;
    urb.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    urb.PipeHandle = m_Pipe->m_Info.PipeHandle;
    m_Lower->SubmitUrb(reinterpret_cast<PURB>(&urb));
}

BOOLEAN InterruptPipe::Submit() {
    // A short packet overwrites only the first bytes, yet the completion reads all four: 34 12
    // must give 0x00001234.
    std::memset(m_Buffer, 0, sizeof m_Buffer);
    auto* urb = static_cast<_URB_BULK_OR_INTERRUPT_TRANSFER*>(SDAllocMemory(sizeof *m_Urb));
    PIRP irp = nullptr;
    if (urb != nullptr && m_Lower != nullptr && m_Pipe != nullptr) {
        std::memset(urb, 0, sizeof *urb);
        urb->Hdr.Length = sizeof *urb;
        urb->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        urb->PipeHandle = m_Pipe->m_Info.PipeHandle;
        urb->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        urb->TransferBuffer = m_Buffer;
        urb->TransferBufferLength = m_PacketSize;
        irp = m_Lower->BuildUrbIrp(reinterpret_cast<PURB>(urb));
    }
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        // Called on success, error and cancel alike, since OnInterrupt is where the URB and the
        // IRP are released.
        IoSetCompletionRoutine(irp, OnInterrupt, this, TRUE, TRUE, TRUE);
        m_Urb = urb;
        // The completion may have run (and released the URB) when this returns.
        status = IoCallDriver(m_Lower->DeviceObject(), irp);
    } else {
        SDFreeMemory(urb);
    }
    if (!NT_SUCCESS(status)) {
        TRACE_CH(m_Trace, 0, "Interrupt Submitted 0x%lX", static_cast<unsigned long>(status));
        m_bEnabled = 0;
        return FALSE;
    }
    TRACE_CH(m_Trace, 4, "Submitted 0x%lX", static_cast<unsigned long>(status));
    return TRUE;
}

void InterruptPipe::QueueEvent(ULONG event, ULONG value) {
    if (m_Dpc != nullptr)
        KeInsertQueueDpc(m_Dpc, reinterpret_cast<PVOID>(static_cast<uintptr_t>(event)),
                         reinterpret_cast<PVOID>(static_cast<uintptr_t>(value)));
}

NTSTATUS InterruptPipe::OnInterrupt(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<InterruptPipe*>(context);
    // Raised before m_Urb is cleared, so Outstanding() stays true between one transfer and the
    // next. A count and not a flag, because the transfer Submit sends may complete inside this
    // call.
    InterlockedIncrement(&self->m_InCompletion);
    TRACE_CH(self->m_Trace, 5, "OnInterrupt");
    // One transfer is outstanding at a time: this completion is of that one.
    _URB_BULK_OR_INTERRUPT_TRANSFER* urb = self->m_Urb;
    if (urb == nullptr || urb->TransferBuffer != self->m_Buffer) {
        TRACE_CH(self->m_Trace, 0, "ERROR: OnInterrupt INVALID context!");
    } else {
        const ULONG length = urb->TransferBufferLength;
        const USBD_STATUS usbStatus = urb->Hdr.Status;
        const bool good = length >= 1 && length <= kInterruptPacketMax && USBD_SUCCESS(usbStatus);
        ULONG value = 0;
        for (ULONG i = 0; i < kInterruptPacketMax; ++i)
            value |= static_cast<ULONG>(self->m_Buffer[i]) << (8 * i);
        TRACE_CH(self->m_Trace, 2, "Received [%p](%ld,%s)",
                 reinterpret_cast<void*>(static_cast<uintptr_t>(value)), static_cast<long>(length),
                 good ? "OK" : "Bad");
        self->m_Urb = nullptr;
        SDFreeMemory(urb);
        if (good) {
            // The value was taken from m_Buffer earlier, because Submit clears the buffer. A
            // packet that arrives once the pipe is disabled, or whose next transfer fails to go
            // out, gives no data event.
            if (self->m_bEnabled && self->Submit()) self->QueueEvent(INTERRUPT_EVENT_DATA, value);
        } else {
            TRACE_CH(self->m_Trace, 0, "OnInterrupt: Bad Urb %p, status %lX",
                     static_cast<void*>(urb), static_cast<unsigned long>(usbStatus));
            // Value 0 or the status itself lets the DPC tell these two failures apart; others,
            // such as an empty packet, end the pipe without an event.
            if (usbStatus == USBD_STATUS_DEV_NOT_RESPONDING) {
                if (self->m_Lower != nullptr) self->m_Lower->SetNotResponding(true);
                self->QueueEvent(INTERRUPT_EVENT_FAILURE, 0);
            } else if (usbStatus == USBD_STATUS_DEVICE_GONE) {
                if (self->m_Lower != nullptr) self->m_Lower->SetNotResponding(true);
                self->QueueEvent(INTERRUPT_EVENT_FAILURE, static_cast<ULONG>(usbStatus));
            }
            self->m_bEnabled = 0;
        }
    }
    IoFreeIrp(irp);
    // Last use of self: at 0 a waiting Enable(FALSE) may return and the object be destroyed.
    InterlockedDecrement(&self->m_InCompletion);
    // Keeps the I/O manager from going on with the IRP just freed.
    return STATUS_MORE_PROCESSING_REQUIRED;
}
