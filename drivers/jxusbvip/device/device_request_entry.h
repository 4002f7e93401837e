// The one device-control request of the programs (IOCTL_DEVICE_REQUEST,
// 0x222000, buffered): a 32-byte IoctlRequestHeader and its Length data bytes,
// input and output the same buffer. Both the adapter's device and the
// monitor device check it here before their dispatcher sees it.
//
// A request is taken only when input and output length are equal, at least
// 32, and 32 + the header's Length. Any other is refused with
// "Storage problem!" and the header's Length set to 0, when the buffer is
// long enough to hold that field.
#pragma once

#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/irp.h"

enum class DeviceRequestCheck { kNoBuffer, kLengthMismatch, kTaken };

struct DeviceRequest {
    UCHAR* buffer = nullptr;  // the system buffer (header first)
    ULONG length = 0;         // 32 + Length
    ULONG outputLength = 0;   // the request's output length
};

// Checks irp (an IOCTL_DEVICE_REQUEST) and fills out for a taken request.
DeviceRequestCheck CheckDeviceRequest(PIRP irp, DeviceRequest* out, cTraceChannel& trace);
// The header's Status (offset 12) := status.
void SetDeviceRequestStatus(const DeviceRequest& request, NTSTATUS status);
