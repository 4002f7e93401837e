/*
 * Carries out the diagnostic requests of programs: raw USB transfers, pipe and frame-length
 * control, register access, audio FIFOs, event capture and load tests. Control unpacks the header
 * into a Request, refuses the guarded codes while diagnostics are off, and switches to one handler
 * per code; codes it does not know go on to the device. Handlers answer in the request's own
 * buffer, through the data behind the header and the header's Length. Interrupt reports and the
 * disturber's schedule come in separately and share the event FIFO, the capture switch and the due
 * time with the handlers.
 */
#include "drivers/jxusbvip/device/diagnostic_control.h"

#include <cstring>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/iso_bidi_channel.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/poll.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/unicode_string.h"
#include "platform/usb/usb_device_interface.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

using mirel::protocol::kIoctlHeaderSize;

namespace {

constexpr NTSTATUS kFailed = STATUS_UNSUCCESSFUL;

unsigned long U(ULONG v) {
    return static_cast<unsigned long>(v);
}

// An asynchronous transfer waited for by its requester: the completion
// keeps the IRP's status, frees the IRP and signals the requester.
struct AsyncTransfer {
    KEVENT done;
    NTSTATUS status;
    cTraceChannel* trace;
};

NTSTATUS OnAsyncTransfer(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* transfer = static_cast<AsyncTransfer*>(context);
    // The requester may return as soon as the event is set: nothing of the
    // context is touched after it.
    cTraceChannel& trace = *transfer->trace;
    TRACE_CH(trace, 1, "OnAsyncTransfer");
    transfer->status = irp->IoStatus.Status;
    // The status was copied out first, as the IRP is gone after this call.
    IoFreeIrp(irp);
    if (transfer->status == STATUS_CANCELLED) {
        TRACE_CH(trace, 1, "Was aborted.");
        KeSetEvent(&transfer->done, IO_NO_INCREMENT, FALSE);
    } else {
        TRACE_CH(trace, 1, "Signaling...");
        KeSetEvent(&transfer->done, IO_NO_INCREMENT, FALSE);
        TRACE_CH(trace, 1, "Signaled!");
    }
    // This ends the I/O manager's completion of the IRP, which has just been freed and must not be
    // touched again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// The request as Control reads it: header words and the data behind them.
struct DiagnosticControl::Request {
    UCHAR* buffer;
    ULONG code;
    ULONG length;  // data bytes (the header's Length)
    ULONG p1, p2, p3, p4;

    UCHAR* Data() const { return buffer + kIoctlHeaderSize; }
    // The count is changed in the header as well as here, so the requester sees how many data
    // bytes are valid.
    void SetLength(ULONG n) {
        length = n;
        mirel::le::Put32(buffer + mirel::protocol::kIoctlOffLength, n);
    }
    bool HasWord() const { return length >= 4; }
    // A request without data reads as 0, which callers cannot tell from a word that is 0.
    ULONG Word() const { return HasWord() ? mirel::le::Get32(Data()) : 0; }
    // The data word; STATUS_BUFFER_TOO_SMALL when the data cannot hold it.
    NTSTATUS PutWord(ULONG value, NTSTATUS status = STATUS_SUCCESS) {
        if (!HasWord()) return STATUS_BUFFER_TOO_SMALL;
        mirel::le::Put32(Data(), value);
        return status;
    }
};

DiagnosticControl::DiagnosticControl(BasicUsbDevice& device)
    : m_Device(device), m_Trace(device.m_Trace) {
    m_Events.Initialize(kEventFifoBytes);
}

DiagnosticControl::~DiagnosticControl() = default;

// The listed codes move data, change the device's state or load the machine. A code that is not
// listed passes unguarded, so a new request with such effects must be added here.
bool DiagnosticControl::IsGuarded(ULONG code) {
    switch (code) {
        case CTL_TRANSFER_DATA:
        case CTL_TRANSFER_DATA_ASYNC:
        case CTL_SUBMIT_REQUEST:
        case CTL_ABORT_PIPE:
        case CTL_RESET_PIPE:
        case CTL_SET_PARAMETER:
        case CTL_ISO_TRANSFER:
        case CTL_SET_EVENT_MASKS:
        case CTL_WRITE_OUTPUT_FIFO:
        case CTL_DEBUG_ACTION:
        case CTL_OPEN_DEVICE:
        case CTL_WRITE_REGISTER:
        case CTL_TEST_START:
        case CTL_TEST_STOP:
        case CTL_TEST_SET_PARAMS:
            return true;
        default:
            return false;
    }
}

bool DiagnosticControl::Allowed() {
    // The option is asked for at each guarded request and not kept here; 0 means refused.
    return m_Device.ReadOption(u"Debug.Diagnostics") != 0;
}

ULONG DiagnosticControl::CurrentAlternateSetting() const {
    return m_Device.nAlternateSetting;
}

NTSTATUS DiagnosticControl::Control(UCHAR* buffer, ULONG length, const VoipRequester& who) {
    // The header must fit before its words are read, and the subtraction below relies on the same
    // test.
    if (buffer == nullptr || length < kIoctlHeaderSize) return STATUS_INVALID_PARAMETER;
    // The data length comes from the size of the buffer, not from the header's Length field, so
    // handlers stay within what was really passed.
    Request r{buffer,
              mirel::le::Get32(buffer),
              length - static_cast<ULONG>(kIoctlHeaderSize),
              mirel::le::Get32(buffer + mirel::protocol::kIoctlOffParam1),
              mirel::le::Get32(buffer + mirel::protocol::kIoctlOffParam2),
              mirel::le::Get32(buffer + mirel::protocol::kIoctlOffParam3),
              mirel::le::Get32(buffer + mirel::protocol::kIoctlOffParam4)};
    TRACE_CH(m_Trace, 5, "Control(0x%lX)", U(r.code));
    // The check comes before the switch, so no handler of a guarded code needs its own.
    if (IsGuarded(r.code) && !Allowed()) {
        TRACE_CH(m_Trace, 0, "Request 0x%lX refused: diagnostics are off", U(r.code));
        return STATUS_ACCESS_DENIED;
    }
    switch (r.code) {
        case CTL_CHECK_DEVICE: {
            // Reading the restart count also clears it, so a restart is reported as a failure once
            // and the next check succeeds if the worker is still running.
            const LONG restarts = InterlockedExchange(&RestartCount, 0);
            return WorkerRunning == 0 || restarts != 0 ? kFailed : STATUS_SUCCESS;
        }
        case CTL_GET_INFO:
            return GetInfo(r);
        case CTL_TRANSFER_DATA:
            return TransferData(r, false);
        case CTL_TRANSFER_DATA_ASYNC:
            return TransferData(r, true);
        case CTL_GET_STATUS:
            return GetStatus(r);
        case CTL_SUBMIT_REQUEST:
            return SubmitRequest(r);
        case CTL_ABORT_PIPE:
            return PipeRequest(r, URB_FUNCTION_ABORT_PIPE);
        case CTL_RESET_PIPE:
            return PipeRequest(r, URB_FUNCTION_RESET_PIPE);
        case CTL_SET_PARAMETER:
            return SetParameter(r);
        case CTL_DEBUG_QUERY:
            m_Device.DebugQuery(static_cast<int>(r.p1 & 0xFF));
            return STATUS_SUCCESS;
        case CTL_ISO_TRANSFER:
            return IsoTransfer(r);
        case CTL_SET_EVENT_MASKS:
            return SetEventMasks(r);
        case CTL_READ_EVENTS:
            return ReadEvents(r);
        case CTL_READ_INPUT_FIFO:
            return MoveFifo(r, false);
        case CTL_WRITE_OUTPUT_FIFO:
            return MoveFifo(r, true);
        case CTL_DEBUG_ACTION:
            return DebugAction(r);
        case CTL_OPEN_DEVICE:
            return OpenDevice(r);
        case CTL_READ_REGISTER:
            return ReadRegister(r);
        case CTL_WRITE_REGISTER:
            return WriteRegister(r);
        case CTL_TEST_START:
        case CTL_TEST_STOP:
        case CTL_TEST_SET_PARAMS:
        case CTL_TEST_GET_PARAMS:
            return TestRequest(r);
        default:
            // The whole buffer is passed on, header included, as the device reads the request for
            // itself.
            return m_Device.HandleIoQuery(buffer, length, who);
    }
}

// ---- Information ----------------------------------------------------------

NTSTATUS DiagnosticControl::GetInfo(Request& r) {
    switch (r.p1) {
        case 1: {
            WCHAR wide[64] = {};
            ULONG got = 0;
            if (!NT_SUCCESS(IoGetDeviceProperty(m_Device.PhysicalDeviceObject(),
                                                DevicePropertyDeviceDescription, sizeof wide, wide,
                                                &got)))
                wide[0] = 0;
            // Plain conversion; the zero stays within Length.
            ULONG i = 0;
            // One byte is kept for the zero: with 5 data bytes at most 4 characters are copied.
            // Characters from 0x100 up become a question mark.
            for (; r.length != 0 && i + 1 < r.length && i < 63 && wide[i] != 0; ++i)
                r.Data()[i] = static_cast<UCHAR>(wide[i] < 0x100 ? wide[i] : '?');
            // Without data bytes nothing is written, not even the zero.
            if (r.length != 0) r.Data()[i] = 0;
            return STATUS_SUCCESS;
        }
        case 2:
            return r.PutWord(m_Device.m_Pipes.Count());
        case 3: {
            UsbPipe* pipe = m_Device.m_Pipes[r.p2];
            if (pipe == nullptr) return kFailed;
            if (r.length < 20) return STATUS_BUFFER_TOO_SMALL;
            const USBD_PIPE_INFORMATION& info = pipe->m_Info;
            // The first word packs packet size, endpoint address and interval: 64 bytes, endpoint
            // 0x81 and interval 1 give 0x01810040.
            const ULONG words[5] = {static_cast<ULONG>(info.MaximumPacketSize) |
                                        static_cast<ULONG>(info.EndpointAddress) << 16 |
                                        static_cast<ULONG>(info.Interval) << 24,
                                    static_cast<ULONG>(info.PipeType), 0, info.MaximumTransferSize,
                                    0};
            for (int i = 0; i < 5; ++i) mirel::le::Put32(r.Data() + 4 * i, words[i]);
            return STATUS_SUCCESS;
        }
        case 4:
            return r.PutWord(CurrentAlternateSetting());
        case 5: {
            const ULONG reg = r.p2 & 0xFF;
            if (!IOQueue::IsRegister(reg, false)) return kFailed;
            if (!r.HasWord()) return STATUS_BUFFER_TOO_SMALL;
            // The register is read from the adapter now, and Complete has to run before the mirror
            // is used, or the mirror could still hold an older value.
            m_Device.m_IoQueue.In(reg);
            m_Device.m_IoQueue.Complete();
            const ULONG mark = m_Device.m_IoQueue.IsBad(reg) ? IOQueue::kBad : 0;
            // The bad mark goes above the 16 bits of the register, so the requester still gets the
            // mirrored value along with it.
            return r.PutWord(m_Device.m_IoQueue.Mirror(reg) | mark << 16);
        }
        case 6: {
            // A channel that is not there reports level 0.
            auto level = [](const cTraceChannel* c) {
                return c != nullptr ? static_cast<ULONG>(c->m_Level) & 0xFF : 0;
            };
            const cTraceChannel* modem =
                m_Channels[0] != nullptr ? &m_Channels[0]->m_Trace : nullptr;
            const cTraceChannel* voice =
                m_Channels[1] != nullptr ? &m_Channels[1]->m_Trace : nullptr;
            // One byte per level, from the top: this object, the register queue, the modem
            // channel, the voice channel.
            return r.PutWord(level(&m_Trace) << 24 | level(&m_Device.m_IoQueue.m_Trace) << 16 |
                             level(modem) << 8 | level(voice));
        }
        default:
            return kFailed;
    }
}

// ---- USB requests ----------------------------------------------------------

NTSTATUS DiagnosticControl::TransferData(Request& r, bool async) {
    const bool in = r.p1 != 0;
    TRACE_CH(m_Trace, 0, "TransferData: Request for pipe %ld, %s, %ld bytes",
             static_cast<long>(r.p2), in ? "In" : "Out", static_cast<long>(r.length));
    // The lookup gives null for an index without a pipe, and such a request ends below before any
    // pipe data is used.
    UsbPipe* pipe = m_Device.m_Pipes[r.p2];
    if (pipe == nullptr) {
        TRACE_CH(m_Trace, 0, "TransferData: Invalid destination pipe.");
        // A zero Length tells the requester that none of its buffer was transferred; the other
        // early refusals do the same.
        r.SetLength(0);
        return kFailed;
    }
    const USBD_PIPE_TYPE type = pipe->m_Info.PipeType;
    const bool pipeIn = (pipe->m_Info.EndpointAddress & 0x80) != 0;
    // Bit 7 of the endpoint address marks an input pipe. A control pipe carries both directions,
    // so it is exempt.
    if (type != UsbdPipeTypeControl && pipeIn != in) {
        TRACE_CH(m_Trace, 0, "TransferData: Invalid transfer direction.");
        r.SetLength(0);
        return kFailed;
    }
    ULONG packets = 0;
    if (type == UsbdPipeTypeIsochronous) {
        if (r.length < 16) {
            TRACE_CH(m_Trace, 0, "Buffer for ISOXFER is too small.");
            r.SetLength(0);
            return kFailed;
        }
        if (r.length % 16 != 0)
            TRACE_CH(m_Trace, 0, "Fixing ISOXFER alignment...(%ld | %ld )",
                     static_cast<long>(r.length), static_cast<long>(r.length % 16));
        // Isochronous data goes in packets of 16 bytes and a remainder is left out: 50 bytes make
        // 3 packets, 48 bytes.
        packets = r.length / 16;
    }
    const LONG bit = r.p2 < 32 ? static_cast<LONG>(1u << r.p2) : 0;
    // The atomic OR returns the old mask, so of two requests for one pipe just one finds the bit
    // clear and goes on. The mask has 32 bits, and a pipe index from 32 up is refused.
    if (bit == 0 || (InterlockedOr(&m_BusyPipes, bit) & bit) != 0) {
        r.SetLength(0);
        return kFailed;
    }

    PURB urb = nullptr;
    // Control and bulk URBs live on this stack, while the isochronous one is allocated for its
    // packet count. That is why only the isochronous branch frees its URB at the end.
    union {
        _URB_CONTROL_REQUEST control;
        _URB_BULK_OR_INTERRUPT_TRANSFER bulk;
    } small{};
    if (type == UsbdPipeTypeIsochronous) {
        pipe->Reset();
        urb = pipe->BuildIsoUrb(packets, 16, in, true, 0, r.Data(), packets * 16);
    } else if (type == UsbdPipeTypeControl) {
        small.control.Hdr.Length = sizeof(_URB_CONTROL_REQUEST);
        small.control.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
        small.control.TransferFlags =
            (in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_SHORT_TRANSFER_OK;
        small.control.TransferBufferLength = r.length;
        small.control.TransferBuffer = r.Data();
        urb = reinterpret_cast<PURB>(&small);
    } else {
        small.bulk.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
        small.bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        small.bulk.PipeHandle = pipe->m_Info.PipeHandle;
        // An interrupt pipe is given the input direction whatever the request says; it has already
        // passed the direction check above.
        small.bulk.TransferFlags =
            (in || type == UsbdPipeTypeInterrupt ? USBD_TRANSFER_DIRECTION_IN : 0) |
            USBD_SHORT_TRANSFER_OK;
        small.bulk.TransferBufferLength = r.length;
        small.bulk.TransferBuffer = r.Data();
        urb = reinterpret_cast<PURB>(&small);
    }
    if (urb == nullptr) {
        // The pipe was claimed above, so this exit must release it too, or later requests for the
        // pipe would be refused.
        InterlockedAnd(&m_BusyPipes, ~bit);
        r.SetLength(0);
        return kFailed;
    }
    // Both ways keep the requester waiting. The asynchronous one adds a timeout of p3
    // milliseconds, and it does not return while a transfer it sent still uses the URB and the
    // buffer.
    const NTSTATUS status = async ? SubmitAndWait(*pipe, urb, r.p3) : m_Device.m_Usb.SubmitUrb(urb);
    InterlockedAnd(&m_BusyPipes, ~bit);
    TRACE_CH(m_Trace, 0, "Submitted 0x%lX", U(static_cast<ULONG>(status)));

    if (type == UsbdPipeTypeIsochronous) {
        _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        TRACE_CH(m_Trace, 1, "Started from frame 0x%lX", U(iso.StartFrame));
        ULONG total = 0;
        ULONG errors = 0;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            // Output packets count as their full 16 bytes; for input each packet's own length is
            // taken. Input packets of 16, 10 and 16 bytes report 42.
            const ULONG n = in ? iso.IsoPacket[i].Length : 16;
            TRACE_CH(m_Trace, 2, "Packet %d, Length %d, Status %lX", static_cast<int>(i),
                     static_cast<int>(n), U(static_cast<ULONG>(iso.IsoPacket[i].Status)));
            // Only status values from 0xC0000000 up count as errors, and they affect the trace,
            // not the result.
            if (static_cast<ULONG>(iso.IsoPacket[i].Status) >= 0xC0000000u) ++errors;
            total += n;
        }
        TRACE_CH(m_Trace, 0, "%ld transferred, %d errors during ISOxfer.", static_cast<long>(total),
                 static_cast<int>(errors));
        r.SetLength(total);
        SDFreeMemory(urb);
    } else if (type == UsbdPipeTypeControl) {
        TRACE_CH(m_Trace, 1, "Can not parse...");
    } else {
        // The URB's length field now holds the bytes really moved, which may be fewer than were
        // asked for.
        r.SetLength(small.bulk.TransferBufferLength);
    }
    // SubmitAndWait answers with this status after a timeout, and the bytes of an aborted transfer
    // are not reported.
    if (async && status == kFailed) r.SetLength(0);
    return status;
}

NTSTATUS DiagnosticControl::SubmitAndWait(const UsbPipe& pipe, PURB urb, ULONG timeoutMs) {
    PIRP irp = m_Device.m_Usb.BuildUrbIrp(urb);
    // Nothing was sent, so there is no completion to wait for.
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    AsyncTransfer transfer{};
    KeInitializeEvent(&transfer.done, NotificationEvent, FALSE);
    transfer.trace = &m_Trace;
    // The routine is called on success, error and cancel alike. It frees the IRP, so the IRP must
    // not be used after the driver call below.
    IoSetCompletionRoutine(irp, OnAsyncTransfer, &transfer, TRUE, TRUE, TRUE);
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns: 5 ms are -50,000.
    due.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10'000;
    if (timeoutMs > 0)
        TRACE_CH(m_Trace, 0, "Timeout of %ld ms required.", static_cast<long>(timeoutMs));
    IoCallDriver(m_Device.m_Usb.DeviceObject(), irp);
    // The URB and its buffer belong to the transfer until its completion has
    // run, so each time out aborts the pipe and the wait goes on.
    bool timedOut = false;
    // A timeout of 0 passes no due time and waits without limit.
    while (mirel::kernel::WaitLettingTimeRun(&transfer.done, timeoutMs > 0 ? &due : nullptr) ==
           STATUS_TIMEOUT) {
        timedOut = true;
        TRACE_CH(m_Trace, 0, "Timed Out... Aborting...");
        // The abort ends the pending transfer, whose completion then sets the event this loop
        // waits for.
        SendPipeRequest(pipe, URB_FUNCTION_ABORT_PIPE);
        TRACE_CH(m_Trace, 0, "Aborted!");
    }
    // Once a timeout has occurred the answer is failure, even if the transfer ended well just
    // before the abort reached it.
    return timedOut ? kFailed : transfer.status;
}

NTSTATUS DiagnosticControl::GetStatus(Request& r) {
    USHORT function;
    USHORT index = 0;
    const char* target;
    // Small values are pipe indexes, 0x4000 means the interface and 0x8000 the device. Testing
    // against the pipe count first makes the lookup in the branch valid.
    if (r.p1 < m_Device.m_Pipes.Count()) {
        function = URB_FUNCTION_GET_STATUS_FROM_ENDPOINT;
        index = m_Device.m_Pipes[r.p1]->m_Info.EndpointAddress;
        target = "endpoint";
    } else if (r.p1 == 0x4000) {
        function = URB_FUNCTION_GET_STATUS_FROM_INTERFACE;
        index = m_Device.m_Interface != nullptr ? m_Device.m_Interface->InterfaceNumber : 0;
        target = "interface";
    } else if (r.p1 == 0x8000) {
        function = URB_FUNCTION_GET_STATUS_FROM_DEVICE;
        target = "device";
    } else {
        TRACE_CH(m_Trace, 0, "Invalid destination.");
        return kFailed;
    }
    // Room for the answer is checked before the bus is used.
    if (!r.HasWord()) return STATUS_BUFFER_TOO_SMALL;
    UCHAR bytes[2] = {};
    _URB_CONTROL_REQUEST urb{};
    urb.Hdr.Length = sizeof urb;
    urb.Hdr.Function = function;
    urb.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    urb.TransferBufferLength = sizeof bytes;
    urb.TransferBuffer = bytes;
    urb.Index = index;
    const NTSTATUS status = m_Device.m_Usb.SubmitUrb(reinterpret_cast<PURB>(&urb));
    // USB sends the status low byte first. A failed or short answer counts as 0.
    const ULONG value = NT_SUCCESS(status) && urb.TransferBufferLength == 2
                            ? static_cast<ULONG>(bytes[0] | bytes[1] << 8)
                            : 0;
    TRACE_CH(m_Trace, 0, "GetStatus of %ld(%s, result 0x%lX)", static_cast<long>(r.p1), target,
             U(static_cast<ULONG>(status)));
    // The word is stored even when the transfer failed, and the transfer's own status is returned
    // with it.
    return r.PutWord(value, status);
}

NTSTATUS DiagnosticControl::SubmitRequest(Request& r) {
    // The fourth parameter holds four bytes: 0x40010120 is code 0x20, direction out, index 1 and
    // flags 0x40. The index is only traced.
    const UCHAR code = r.p4 & 0xFF;
    const bool out = ((r.p4 >> 8) & 0xFF) != 0;
    const ULONG index = (r.p4 >> 16) & 0xFF;
    const UCHAR flags = static_cast<UCHAR>(r.p4 >> 24);
    TRACE_CH(m_Trace, 0, "SubmitRequest() - buffer of %ld, %s, type %ld",
             static_cast<long>(r.length), out ? "Out" : "In", static_cast<long>(r.p2));
    TRACE_CH(m_Trace, 0, "     Target %ld, Code 0x%lX, bIndex %ld", static_cast<long>(r.p1),
             U(code), static_cast<long>(index));
    TRACE_CH(m_Trace, 0, "     Value 0x%lX, Flags 0x%lX", U(r.p3), U(flags));
    const USHORT interfaceNumber =
        m_Device.m_Interface != nullptr ? m_Device.m_Interface->InterfaceNumber : 0;
    _URB_CONTROL_REQUEST urb{};
    urb.Hdr.Length = sizeof urb;
    if (r.p2 == 0 || r.p2 == 1) {
        if (r.p1 == 2) {
            TRACE_CH(m_Trace, 0, "Still not supported.");
            return kFailed;
        }
        // The test also bounds the table lookup below, where the type picks the row and the target
        // the column.
        if (r.p1 > 1) return kFailed;
        static constexpr USHORT kFunctions[2][2] = {
            {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE},
            {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE}};
        urb.Hdr.Function = kFunctions[r.p2][r.p1];
        urb.TransferFlags = (out ? 0 : USBD_TRANSFER_DIRECTION_IN) | USBD_SHORT_TRANSFER_OK;
        urb.TransferBufferLength = r.length;
        urb.TransferBuffer = r.length != 0 ? r.Data() : nullptr;
        urb.RequestTypeReservedBits = flags;
        urb.Request = code;
        urb.Value = static_cast<USHORT>(r.p3);
        // Interface requests carry the number of the active interface, and device requests carry
        // 0.
        urb.Index = r.p1 == 1 ? interfaceNumber : 0;
        return m_Device.m_Usb.SubmitUrb(reinterpret_cast<PURB>(&urb));
    }
    // Codes 1 and 3 are USB's standard clear-feature and set-feature requests. They carry no data,
    // so only the output direction is accepted.
    if (r.p2 == 2 && out && (code == 1 || code == 3) && r.p1 <= 1) {
        static constexpr USHORT kFunctions[2][2] = {
            {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE},
            {URB_FUNCTION_SET_FEATURE_TO_DEVICE, URB_FUNCTION_SET_FEATURE_TO_INTERFACE}};
        urb.Hdr.Function = kFunctions[code == 3 ? 1 : 0][r.p1];
        urb.Value = static_cast<USHORT>(r.p3);
        urb.Index = r.p1 == 1 ? interfaceNumber : 0;
        return m_Device.m_Usb.SubmitUrb(reinterpret_cast<PURB>(&urb));
    }
    // Codes 0x20 to 0x22 are handled here as frame-length operations: take or release the control,
    // read the length, change it by one step.
    if (r.p2 == 2 && code == 0x20) return FrameLengthControl(r.p3 != 0);
    if (r.p2 == 2 && code == 0x21) {
        ULONG length = 0;
        const NTSTATUS status = GetFrameLength(&length);
        // The length is returned only if the data can hold it; a request without data still
        // succeeds.
        if (NT_SUCCESS(status) && r.HasWord()) r.PutWord(length);
        return status;
    }
    if (r.p2 == 2 && code == 0x22) {
        ULONG length = 0;
        // Bit 15 of the third parameter asks for a shorter frame; without it the frame gets
        // longer.
        const NTSTATUS status = ChangeFrameLength((r.p3 & 0x8000) != 0, &length);
        if (NT_SUCCESS(status) && r.HasWord()) r.PutWord(length);
        return status;
    }
    return kFailed;
}

// ---- Frame length (the bus's frame clock) -----------------------------------

NTSTATUS DiagnosticControl::FrameLengthControl(bool take) {
    _URB_FRAME_LENGTH_CONTROL urb{};
    urb.Hdr.Length = sizeof urb;
    urb.Hdr.Function =
        take ? URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL : URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL;
    return m_Device.m_Usb.SubmitUrb(reinterpret_cast<PURB>(&urb));
}

NTSTATUS DiagnosticControl::GetFrameLength(ULONG* length) {
    _URB_GET_FRAME_LENGTH urb{};
    urb.Hdr.Length = sizeof urb;
    urb.Hdr.Function = URB_FUNCTION_GET_FRAME_LENGTH;
    const NTSTATUS status = m_Device.m_Usb.SubmitUrb(reinterpret_cast<PURB>(&urb));
    if (!NT_SUCCESS(status)) {
        TRACE_CH(m_Trace, 0, "GetFrameLength() ERROR %lX", U(static_cast<ULONG>(status)));
        return status;
    }
    ULONG frame = 0;
    // The current frame is read for the trace alone, to show how far off the first possible change
    // is.
    GetCurrentFrameNumber(&m_Device.m_Usb, &frame, m_Trace);
    TRACE_CH(m_Trace, 0, "[%lX]GetFrameLength: Len = %ld, Can change from %lX", U(frame),
             static_cast<long>(urb.FrameLength), U(urb.FrameNumber));
    *length = urb.FrameLength;
    return status;
}

NTSTATUS DiagnosticControl::ChangeFrameLength(bool down, ULONG* length) {
    _URB_SET_FRAME_LENGTH urb{};
    urb.Hdr.Length = sizeof urb;
    urb.Hdr.Function = URB_FUNCTION_SET_FRAME_LENGTH;
    // A change is one bit time up or down. The bus driver accepts it only from the client that has
    // taken the frame-length control, so FrameLengthControl(true) comes first.
    urb.FrameLengthDelta = down ? -1 : 1;
    NTSTATUS status = m_Device.m_Usb.SubmitUrb(reinterpret_cast<PURB>(&urb));
    if (!NT_SUCCESS(status)) {
        TRACE_CH(m_Trace, 0, "SetFrameLength() ERROR %lX", U(static_cast<ULONG>(status)));
        return status;
    }
    TRACE_CH(m_Trace, 0, "SetFrameLength: Frame length %s", down ? "reduced" : "enlarged");
    // The length is read back from the bus, so the caller gets the actual value and not a computed
    // one.
    return GetFrameLength(length);
}

NTSTATUS DiagnosticControl::PipeRequest(Request& r, USHORT function) {
    UsbPipe* pipe = m_Device.m_Pipes[r.p1];
    if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
    return SendPipeRequest(*pipe, function);
}

// Shared by the abort and reset requests and by the timeout path of SubmitAndWait, which already
// has its pipe.
NTSTATUS DiagnosticControl::SendPipeRequest(const UsbPipe& pipe, USHORT function) {
    _URB_PIPE_REQUEST urb{};
    urb.Hdr.Length = sizeof urb;
    urb.Hdr.Function = function;
    urb.PipeHandle = pipe.m_Info.PipeHandle;
    return m_Device.m_Usb.SubmitUrb(reinterpret_cast<PURB>(&urb));
}

// ---- Parameters and channels ----------------------------------------------

NTSTATUS DiagnosticControl::SetParameter(Request& r) {
    switch (r.p1) {
        case 4: {
            const ULONG wanted = r.Word();
            TRACE_CH(m_Trace, 0, "AltSetting %ld => %ld",
                     static_cast<long>(CurrentAlternateSetting()), static_cast<long>(wanted));
            if (wanted == CurrentAlternateSetting()) return STATUS_SUCCESS;
            // A setting that is not among the configuration's interface descriptors is left out:
            // the request succeeds and nothing is stored.
            USB_CONFIGURATION_DESCRIPTOR* config = m_Device.m_Usb.ConfigurationDescriptor();
            if (config == nullptr ||
                USBD_ParseConfigurationDescriptorEx(config, config, 0, static_cast<LONG>(wanted),
                                                    -1, -1, -1) == nullptr)
                return STATUS_SUCCESS;
            // The option is stored first and the member follows only on success, so the two do not
            // come to differ after a failed write.
            const NTSTATUS status = m_Device.WriteOption(u"Alt", wanted);
            if (NT_SUCCESS(status)) m_Device.nAlternateSetting = wanted;
            return status;
        }
        case 5:
            // The second argument asks for a register that can be written, where the reading paths
            // pass false.
            if (!IOQueue::IsRegister(r.p2 & 0xFF, true)) return kFailed;
            m_Device.m_IoQueue.Out(r.p2 & 0xFF, static_cast<USHORT>(r.p3), IOQ_FORCE);
            m_Device.m_IoQueue.Complete();
            return STATUS_SUCCESS;
        case 6:
            // The levels take effect at once and are stored as an option as well; the result of
            // storing them is not reported.
            m_Device.SetDebugLevelDigits(r.p2);
            m_Device.WriteOption(u"Debug", r.p2);
            return STATUS_SUCCESS;
        default:
            return kFailed;
    }
}

NTSTATUS DiagnosticControl::IsoTransfer(Request& r) {
    // Bit 4 selects the second channel, the voice one, and is removed from the flags because the
    // channel has no use for the choice.
    KIsoBidiChannel* channel = m_Channels[(r.p2 & 0x10) != 0 ? 1 : 0];
    ULONG flags = r.p2 & ~0x10u;
    if (channel == nullptr) return kFailed;
    if (r.p1 != 0) {
        // The value handed on is p3 / 50, or p3 / 200 with flag 0x100: 8000 gives 160 or 40. That
        // flag is used up here and does not reach the channel.
        ULONG ptc = r.p3 / 50;
        if ((flags & 0x100) != 0) {
            ptc = r.p3 / 200;
            flags &= ~0x100u;
        }
        // Flag 4 only sets the channel's flags and starts nothing. On a stop request the same flag
        // leaves the channel enabled and only clears them.
        if ((flags & 4) != 0) {
            channel->SetFlags(1);
            return STATUS_SUCCESS;
        }
        // One step against the worker's restart of the same channel.
        channel->SetupAndEnable(r.p3, ptc, r.p4, flags);
        return STATUS_SUCCESS;
    }
    TRACE_CH(m_Trace, 0, "Stop Iso Transfer(level %ld)...", static_cast<long>(KeGetCurrentIrql()));
    if ((r.p2 & 4) == 0) channel->Disable(FALSE);
    channel->SetFlags(0);
    TRACE_CH(m_Trace, 0, "Stop Command Finished(level %ld).",
             static_cast<long>(KeGetCurrentIrql()));
    return STATUS_SUCCESS;
}

// ---- Events and FIFOs -------------------------------------------------------

void DiagnosticControl::OnInterruptReport(ULONG report) {
    // Reports are dropped while capture is off, so the FIFO does not fill with events nobody asked
    // for.
    if (m_EventCapture == 0) return;
    // A record is bytes 0, 2 and 3 of the report: 0x44332211 is stored as 11, 33, 44. A reader
    // must take the FIFO in steps of three bytes to stay aligned.
    const UCHAR bytes[3] = {static_cast<UCHAR>(report), static_cast<UCHAR>(report >> 16),
                            static_cast<UCHAR>(report >> 24)};
    m_Events.LockedWrite(bytes, 3);
}

NTSTATUS DiagnosticControl::SetEventMasks(Request& r) {
    if (r.p1 != 0) {
        // The second parameter carries both masks, the GPIO mask in bits 8 to 15 and the FIFO mask
        // in bits 0 to 7.
        m_Device.m_IoQueue.Out(SGS7554_GPIO_MASK, static_cast<USHORT>((r.p2 >> 8) & 0xFF));
        m_Device.m_IoQueue.Out(SGS7554_FIFO_MASK, static_cast<USHORT>(r.p2 & 0xFF));
        m_Device.m_IoQueue.Complete();
        // Old events are flushed only when capture goes from off to on. New masks during a capture
        // keep what has been collected.
        if (m_EventCapture == 0) m_Events.LockedFlush();
    }
    // The switch is set after the flush, so the first events of the new capture are not thrown
    // away with the old ones.
    m_EventCapture = r.p1;
    return STATUS_SUCCESS;
}

NTSTATUS DiagnosticControl::ReadEvents(Request& r) {
    // The data length serves as the limit going in and as the number of bytes read coming out; an
    // empty FIFO gives 0 and success.
    r.SetLength(m_Events.LockedRead(r.Data(), r.length));
    return STATUS_SUCCESS;
}

NTSTATUS DiagnosticControl::MoveFifo(Request& r, bool write) {
    KIsoBidiChannel* channel = m_Channels[r.p1 == 0 ? 0 : 1];
    if (r.length == 0) return STATUS_SUCCESS;
    if (channel == nullptr) {
        // A missing channel is no error: the request succeeds with no bytes moved.
        r.SetLength(0);
        return STATUS_SUCCESS;
    }
    r.SetLength(write ? channel->PutDebugPlayback(r.Data(), r.length)
                      : channel->GetDebugCapture(r.Data(), r.length));
    return STATUS_SUCCESS;
}

// ---- Load ------------------------------------------------------------------

void DiagnosticControl::BusyLoop(ULONG ms) {
    // The cap keeps a request from holding its thread for as long as the caller likes.
    if (ms > kLongestBusyLoopMs) ms = kLongestBusyLoopMs;
    TRACE_CH(m_Trace, 0, "Starting %ld ms loop...", static_cast<long>(ms));
    const int64_t start = GetTimeInMs();
    while (GetTimeInMs() - start < static_cast<int64_t>(ms)) mirel::kernel::PollPass();
    TRACE_CH(m_Trace, 0, "Done with loop.");
}

void DiagnosticControl::DoCLI(ULONG ms) {
    if (ms > kLongestBusyLoopMs) ms = kLongestBusyLoopMs;
    TRACE_CH(m_Trace, 0, "DoCLI(%ld) started...", static_cast<long>(ms));
    KIRQL old;
    // At HIGH_LEVEL interrupts are masked on this processor, so the delay is a counted loop and
    // not a wait on the clock. Its real length depends on the machine's speed.
    KeRaiseIrql(HIGH_LEVEL, &old);
    // Being volatile, the counter has to be stored on each pass, so the loop is not optimised
    // away.
    volatile ULONG passes = 0;
    for (ULONG i = 0; i < ms * 8000; ++i) passes = i;
    (void)passes;
    KeLowerIrql(old);
    // After the level is lowered, the routine returns only once the clock has moved on from this
    // reading.
    const int64_t now = GetTimeInMs();
    while (GetTimeInMs() == now) mirel::kernel::PollPass();
    TRACE_CH(m_Trace, 0, "Finished");
}

void DiagnosticControl::DisturberSchedule() {
    // The due time is read once and used for all the tests; 0 means the disturber is off.
    const int64_t due = m_DisturbDue;
    if (due == 0) return;
    const int64_t now = GetTimeInMs();
    if (now < due) return;
    TRACE_CH(m_Trace, 1, "Scheduling for %ld waiting", static_cast<long>(now - due));
    // The next run is counted from now, not from the missed due time, so a late call does not
    // bring a burst of runs. At 1000 ms, a duration of 20 and a period of 100 give 1120.
    m_DisturbDue = now + m_DisturbDuration + m_DisturbPeriod;
    m_Device.QueueClientEvent(4, m_DisturbDuration);
}

NTSTATUS DiagnosticControl::DebugAction(Request& r) {
    switch (r.p1) {
        case 1:
            // This queues the same client event as the disturber, but once and with the length
            // from the request.
            m_Device.QueueClientEvent(4, r.p2 > kLongestBusyLoopMs ? kLongestBusyLoopMs : r.p2);
            break;
        case 2:
            DoCLI(r.p2);
            break;
        case 3:
            TRACE_CH(m_Trace, 0, "Configure %ld each %ld", static_cast<long>(r.p2),
                     static_cast<long>(r.p3));
            m_DisturbDuration = r.p2 > kLongestBusyLoopMs ? kLongestBusyLoopMs : r.p2;
            m_DisturbPeriod = r.p3;
            // The due time is set last, after the duration and period it puts into use. It is the
            // current time, so the next schedule call fires at once; a zero duration or period
            // switches the disturber off.
            m_DisturbDue = r.p2 != 0 && r.p3 != 0 ? GetTimeInMs() : 0;
            break;
        default:
            break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DiagnosticControl::OpenDevice(Request& r) {
    WCHAR name[kKernelNameChars] = {};
    ULONG i = 0;
    // The name ends at a zero byte, at the end of the data or one short of the array, whose zero
    // filling then terminates it.
    for (; i < r.length && i + 1 < kKernelNameChars && r.Data()[i] != 0; ++i) name[i] = r.Data()[i];
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&text, FILE_ALL_ACCESS, &file, &device)))
        return kFailed;
    // The request only tests that the device can be opened. The reference on the file object is
    // what holds the device, so releasing it is enough.
    ObDereferenceObject(file);
    return STATUS_SUCCESS;
}

// ---- Registers ---------------------------------------------------------------

NTSTATUS DiagnosticControl::ReadRegister(Request& r) {
    if (!r.HasWord()) return STATUS_BUFFER_TOO_SMALL;
    // The codec control register is read through the codec interface, since an ST75951 must first
    // be asked for the word.
    if (r.p1 == 0 && r.p2 == SGS7554_CODEC_CONTROL)
        return r.PutWord(m_Device.m_ModemCodec.ReadControlWord(0) & 0xFFFF);
    if (r.p1 == 0) {
        const ULONG reg = r.p2 & 0xFF;
        // The test on the full value keeps a larger number from being taken for a register by its
        // low byte: 0x121 is refused, not read as 0x21.
        if (!IOQueue::IsRegister(reg, false) || r.p2 > 0xFF) return kFailed;
        m_Device.m_IoQueue.In(reg);
        m_Device.m_IoQueue.Complete();
        // Unlike the register query in GetInfo, which returns the value with a mark, a bad
        // register is a failure here.
        if (m_Device.m_IoQueue.IsBad(reg)) return kFailed;
        return r.PutWord(m_Device.m_IoQueue.Mirror(reg));
    }
    if (r.p1 == 1) return r.PutWord(m_Device.m_ModemCodec.ReadControlWord(r.p2 & 0xFFFF) & 0xFFFF);
    if (r.p1 == 2 && r.p2 == 0) {
        ULONG length = 0;
        const NTSTATUS status = GetFrameLength(&length);
        return NT_SUCCESS(status) ? r.PutWord(length & 0xFFFF, status) : status;
    }
    return kFailed;
}

NTSTATUS DiagnosticControl::WriteRegister(Request& r) {
    // Without a data word the value written is 0.
    const ULONG value = r.Word();
    switch (r.p1) {
        case 0:
            if (r.p2 == SGS7554_CODEC_CONTROL) {
                // Codec words go through the codec interface, which puts them into the form its
                // model expects. Its answer is not passed on, so the request succeeds even for an
                // index the codec refuses.
                m_Device.m_ModemCodec.WriteControlWord(0, value);
                return STATUS_SUCCESS;
            }
            if (!IOQueue::IsRegister(r.p2 & 0xFF, true) || r.p2 > 0xFF) return kFailed;
            m_Device.m_IoQueue.Out(r.p2 & 0xFF, static_cast<USHORT>(value), IOQ_FORCE);
            m_Device.m_IoQueue.Complete();
            return STATUS_SUCCESS;
        case 1:
            m_Device.m_ModemCodec.WriteControlWord(r.p2, value);
            return STATUS_SUCCESS;
        case 2: {
            // One step towards the value, with the control taken for it only.
            if (r.p2 != 0) return kFailed;
            NTSTATUS status = FrameLengthControl(true);
            if (!NT_SUCCESS(status)) return status;
            ULONG length = 0;
            status = GetFrameLength(&length);
            // A value further away needs repeated requests: from 11999 towards 12002, one request
            // reaches 12000. An equal length changes nothing.
            if (NT_SUCCESS(status) && length != value)
                status = ChangeFrameLength(value < length, &length);
            // The control is released after a failure as well, or it would stay with this device.
            // The release status is returned only if the steps before it succeeded.
            const NTSTATUS released = FrameLengthControl(false);
            return NT_SUCCESS(status) ? released : status;
        }
        case 4:
            if (r.p2 != 0) return kFailed;
            // The lowest set bit wins and the others are ignored: a value of 6 cycles the port and
            // does not open the card. The answer is failure whichever action ran.
            if ((value & 1) != 0) {
                TRACE_CH(m_Trace, 0, "Reseting USB port!");
                m_Device.m_Usb.ResetPort(TRUE);
            } else if ((value & 2) != 0) {
                TRACE_CH(m_Trace, 0, "Reseting USB port (cycle port)!");
                m_Device.m_Usb.ResetPort(FALSE);
            } else if ((value & 4) != 0) {
                TRACE_CH(m_Trace, 0, "Call VoipCardOpen");
                m_Device.VoipCardOpen();
            } else if ((value & 8) != 0) {
                TRACE_CH(m_Trace, 0, "Call VoipCardClose");
                m_Device.VoipCardClose();
            }
            return kFailed;
        case 3:
            // The adapter's modem (1) or USB device (2) interface is enabled
            // again; the request reports failure all the same.
            if (r.p2 == 1) EnableDeviceInterface(GUID_DEVINTERFACE_MODEM);
            if (r.p2 == 2) EnableDeviceInterface(mirel::usb::GUID_DEVINTERFACE_USB_DEVICE);
            return kFailed;
        default:
            return kFailed;
    }
}

void DiagnosticControl::EnableDeviceInterface(const GUID& guid) {
    PWSTR links = nullptr;
    // Inactive interfaces are included in the list because the one to enable may be disabled at
    // the moment.
    if (!NT_SUCCESS(IoGetDeviceInterfaces(&guid, m_Device.PhysicalDeviceObject(),
                                          DEVICE_INTERFACE_INCLUDE_NONACTIVE, &links)))
        return;
    // The list is a run of zero-terminated names closed by an empty one. Only the first is
    // enabled, and an empty list enables nothing.
    if (links[0] != 0) {
        UNICODE_STRING first;
        RtlInitUnicodeString(&first, links);
        IoSetDeviceInterfaceState(&first, TRUE);
    }
    // The list was allocated for the caller, who has to free it.
    ExFreePool(links);
}

NTSTATUS DiagnosticControl::TestRequest(Request& r) {
    TransferTest& test = m_Device.m_TransferTest;
    switch (r.code) {
        case CTL_TEST_START: {
            // The test sends its own data through the modem channel, so it is refused while the
            // modem codec is in use.
            if (m_Device.m_bModemCodecInUse != 0) return kFailed;
            // Ring is switched off before the kind of test is looked at and comes back with the
            // stop request. With p2 of 0, switching it off is all that the start does.
            m_Device.EnableRing(0);
            ULONG started = kTransferTestFailed;
            if (r.p2 == 0) return STATUS_SUCCESS;
            if (r.p2 == 100 || r.p2 == 101 || r.p2 == 102) {
                // The codec needs power before the test starts its transfer on the modem channel.
                m_Device.m_ModemCodec.Power(TRUE);
                // Kind 102 runs with the stall variant and a fixed 1000; kinds 100 and 101 run
                // plain with the request's first parameter.
                started = r.p2 == 102 ? test.Start(m_Device.IsoModem, kTransferTestWithStall, 1000)
                                      : test.Start(m_Device.IsoModem, kTransferTestPlain, r.p1);
            }
            return started == kTransferTestStarted ? STATUS_SUCCESS : kFailed;
        }
        case CTL_TEST_STOP: {
            // The test is stopped before ring and codec power are restored, so its transfer does
            // not run into either change.
            const ULONG outcome = test.Stop();
            m_Device.EnableRing(1);
            // The codec goes down unless the card or a modem client uses it.
            m_Device.UpdateCodecPower();
            // The data word becomes 0 for a clean run, 1 for errors and 3 for an error in the
            // header. Any other outcome fails the request and leaves the data as it was.
            switch (outcome) {
                case kTransferTestErrors:
                    return r.PutWord(1);
                case kTransferTestErrorInHeader:
                    return r.PutWord(3);
                case kTransferTestClean:
                    return r.PutWord(0);
                default:
                    return kFailed;
            }
        }
        case CTL_TEST_SET_PARAMS: {
            // The three words take 12 bytes, and a shorter request is refused before any of them
            // is read.
            if (r.p2 != 100 || r.length < 12) return kFailed;
            ULONG words[3];
            for (int i = 0; i < 3; ++i) words[i] = mirel::le::Get32(r.Data() + 4 * i);
            if (test.SetParams(words) == 0) return kFailed;
            // Only the first word is written back; the other two stay in the buffer as the
            // requester sent them.
            mirel::le::Put32(r.Data(), words[0]);
            return STATUS_SUCCESS;
        }
        default: {  // CTL_TEST_GET_PARAMS
            if (r.p2 != 100 || r.length < 12) return kFailed;
            ULONG words[3];
            test.GetParams(words);
            for (int i = 0; i < 3; ++i) mirel::le::Put32(r.Data() + 4 * i, words[i]);
            return STATUS_SUCCESS;
        }
    }
}
