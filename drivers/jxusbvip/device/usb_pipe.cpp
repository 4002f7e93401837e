/*
 * Fills isochronous URBs for one pipe and sends its reset request. The builders only prepare
 * memory: the caller sends the URB and later frees it, or passes it back in to be filled again.
 * The variant with a size per packet starts from the uniform one and rewrites its packet table. A
 * reset is not waited for, so its URB lives in pool memory that the completion frees.
 */
#include "drivers/jxusbvip/device/usb_pipe.h"

#include <cstring>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"

namespace {

struct ResetContext {
    _URB_PIPE_REQUEST urb;
};

NTSTATUS OnReset(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* c = static_cast<ResetContext*>(context);
    // Either status can report the failure. Both are read before the context and the IRP are
    // freed.
    if (!NT_SUCCESS(irp->IoStatus.Status) || !USBD_SUCCESS(c->urb.Hdr.Status))
        TRACE_CH(g_DriverChannel, 0, "PipeRequest: op. %lX status %lX",
                 static_cast<unsigned long>(c->urb.Hdr.Function),
                 static_cast<unsigned long>(c->urb.Hdr.Status));
    SDFreeMemory(c);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

PURB UsbPipe::BuildIsoUrb(ULONG packets, ULONG packetSize, bool input, bool asap, ULONG startFrame,
                          PVOID buffer, ULONG bufferLength, PURB reuse) const {
    // Checked before the size is computed; a reuse URB is left untouched and stays the caller's.
    if (packets == 0 || packets > USBD_MAX_ISO_PACKETS) return nullptr;
    const ULONG size = GetIsoUrbSize(packets);
    auto* urb = reuse != nullptr ? reuse : static_cast<PURB>(SDAllocMemory(size));
    if (urb == nullptr) return nullptr;
    // A reused URB is cleared too, so statuses and lengths from its last transfer do not carry
    // over.
    std::memset(urb, 0, size);
    _URB_ISOCH_TRANSFER& u = urb->UrbIsochronousTransfer;
    u.Hdr.Length = static_cast<USHORT>(size);
    u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u.PipeHandle = m_Info.PipeHandle;
    u.TransferFlags =
        (input ? USBD_TRANSFER_DIRECTION_IN : 0) | (asap ? USBD_START_ISO_TRANSFER_ASAP : 0);
    u.TransferBufferLength = bufferLength;
    u.TransferBuffer = buffer;
    u.StartFrame = startFrame;
    u.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) {
        u.IsoPacket[i].Offset = i * packetSize;
        u.IsoPacket[i].Length = packetSize;
        if (input) u.IsoPacket[i].Status = USBD_STATUS_PENDING;
    }
    return urb;
}

PURB UsbPipe::BuildIsoUrbFromPackets(const USHORT* sizes, ULONG packets, ULONG startFrame,
                                     PVOID buffer, ULONG bufferLength, PURB reuse) const {
    // The check on packets keeps sizes[0] from being read when the array is empty; BuildIsoUrb
    // then refuses the zero count. Without sizes the packets all have length 0.
    const ULONG first = sizes != nullptr && packets != 0 ? sizes[0] : 0;
    PURB urb = BuildIsoUrb(packets, first, false, startFrame != 0, startFrame, buffer, bufferLength,
                           reuse);
    if (urb == nullptr || sizes == nullptr) return urb;
    ULONG offset = 0;
    for (ULONG i = 0; i < packets; ++i) {
        USBD_ISO_PACKET_DESCRIPTOR& p = urb->UrbIsochronousTransfer.IsoPacket[i];
        p.Offset = offset;
        p.Length = sizes[i];
        p.Status = static_cast<USBD_STATUS>(0xFFFFFFFF);
        // Sizes 20, 20, 20, 18, 18 give offsets 0, 20, 40, 60, 78 and a sum of 96, which
        // bufferLength has to cover.
        offset += sizes[i];
    }
    return urb;
}

NTSTATUS UsbPipe::Reset() const {
    if (m_Lower == nullptr) return STATUS_NO_SUCH_DEVICE;
    auto* c = static_cast<ResetContext*>(SDAllocMemory(sizeof(ResetContext)));
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(c, 0, sizeof *c);
    c->urb.Hdr.Length = sizeof c->urb;
    c->urb.Hdr.Function = URB_FUNCTION_RESET_PIPE;
    c->urb.PipeHandle = m_Info.PipeHandle;
    PIRP irp = m_Lower->BuildUrbIrp(reinterpret_cast<PURB>(&c->urb));
    if (irp == nullptr) {
        // No IRP means no completion, so the context is freed here.
        SDFreeMemory(c);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoSetCompletionRoutine(irp, OnReset, c, TRUE, TRUE, TRUE);
    // The completion may already have run when this returns, so c must not be used afterwards.
    return IoCallDriver(m_Lower->DeviceObject(), irp);
}
