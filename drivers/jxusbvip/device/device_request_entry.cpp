/*
 * Validates a buffered device request's lengths before a dispatcher may use its header, and writes
 * the final status back into that header.
 */
#include "drivers/jxusbvip/device/device_request_entry.h"

#include "protocol/ioctl_request.h"
#include "protocol/le.h"

using mirel::protocol::kIoctlHeaderSize;
using mirel::protocol::kIoctlOffLength;
using mirel::protocol::kIoctlOffStatus;

DeviceRequestCheck CheckDeviceRequest(PIRP irp, DeviceRequest* out, cTraceChannel& trace) {
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (buffer == nullptr) return DeviceRequestCheck::kNoBuffer;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The system buffer holds the longer of the two.
    const ULONG held = in > outLength ? in : outLength;
    // The minimum is tested before the Length field is read, which keeps the read inside the
    // buffer and the subtraction from wrapping. With 40 bytes in and 40 out, Length must be 8.
    if (in == outLength && in >= kIoctlHeaderSize &&
        mirel::le::Get32(buffer + kIoctlOffLength) == in - kIoctlHeaderSize) {
        out->buffer = buffer;
        out->length = in;
        out->outputLength = outLength;
        return DeviceRequestCheck::kTaken;
    }
    TRACE_CH(trace, 0, "Storage problem!");
    // The field ends four bytes after its offset, so a shorter buffer is left as it was.
    if (held >= kIoctlOffLength + 4) mirel::le::Put32(buffer + kIoctlOffLength, 0);
    return DeviceRequestCheck::kLengthMismatch;
}

void SetDeviceRequestStatus(const DeviceRequest& request, NTSTATUS status) {
    mirel::le::Put32(request.buffer + kIoctlOffStatus, static_cast<uint32_t>(status));
}
