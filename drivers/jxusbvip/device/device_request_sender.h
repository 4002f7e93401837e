// For tests and fuzz targets: a device-control request sent as the I/O
// manager would, but with the system buffer the caller owns, so that the
// caller sees the buffer as the device left it whatever the status (the
// layer's own requests copy back only on success).
#pragma once

#include "platform/kernel/device.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irp.h"

namespace device_request_sender_detail {
inline NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace device_request_sender_detail

// Sends major (IRP_MJ_DEVICE_CONTROL or IRP_MJ_INTERNAL_DEVICE_CONTROL) with
// code, buffer as the system buffer and the two lengths to device, from a
// user-mode caller with file (may be nullptr); waits for the end.
inline IO_STATUS_BLOCK SendDeviceRequest(PDEVICE_OBJECT device, UCHAR major, ULONG code,
                                         void* buffer, ULONG in, ULONG out,
                                         PFILE_OBJECT file = nullptr) {
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    next->Parameters.DeviceIoControl.InputBufferLength = in;
    next->Parameters.DeviceIoControl.OutputBufferLength = out;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->RequestorMode = UserMode;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, device_request_sender_detail::Done, &done, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const IO_STATUS_BLOCK result = irp->IoStatus;
    IoFreeIrp(irp);
    return result;
}
