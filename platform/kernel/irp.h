// I/O request packets: stack locations, dispatch through IoCallDriver,
// completion routines and IoCompleteRequest, and the requests that a driver
// builds for another one (IoBuildDeviceIoControlRequest).
//
// An IRP built with IoBuildDeviceIoControlRequest belongs to the layer: when
// it completes, buffered output is copied back to the caller's buffer, the
// status block is filled, the event is set and the IRP is freed. An IRP from
// IoAllocateIrp belongs to its caller, whose completion routine returns
// STATUS_MORE_PROCESSING_REQUIRED and frees or reuses it.
#pragma once

#include <cstddef>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/ntdef.h"

struct DEVICE_OBJECT;
struct FILE_OBJECT;
struct IRP;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PFILE_OBJECT = FILE_OBJECT*;
using PIRP = IRP*;

// Major function codes.
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Device-control codes.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;
constexpr ULONG CTL_CODE(ULONG device_type, ULONG function, ULONG method, ULONG access) {
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}
constexpr ULONG IoctlMethod(ULONG code) {
    return code & 3;
}

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PVOID context);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT device, PIRP irp);

// IO_STACK_LOCATION.Control
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        // Pointer-aligned, as on 64-bit Windows: a request that passes its
        // arguments in Others.Argument1 and Argument2 (internal USB requests)
        // keeps its IoControlCode, which lies under Argument3.
        struct {
            alignas(PVOID) ULONG OutputBufferLength;
            alignas(PVOID) ULONG InputBufferLength;
            alignas(PVOID) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3));

// IRP.Flags
constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;
constexpr ULONG IRP_INPUT_OPERATION = 0x00000040;

struct IRP {
    CSHORT Type;
    USHORT Size;
    PVOID MdlAddress;
    ULONG Flags;
    union {
        PIRP MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    struct {
        struct {
            union {
                PVOID DriverContext[4];
            };
            PVOID Thread;
            LIST_ENTRY ListEntry;
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    // The layer's own: a request built by IoBuildDeviceIoControlRequest and
    // the caller's output buffer for the buffered copy back.
    BOOLEAN Threaded;
    PVOID CallerOutput;
    ULONG CallerOutputLength;
};

PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN charge_quota);
void IoFreeIrp(PIRP irp);
USHORT IoSizeOfIrp(CCHAR stack_size);
void IoInitializeIrp(PIRP irp, USHORT packet_size, CCHAR stack_size);
// Makes a completed IRP from IoAllocateIrp ready to be sent again.
void IoReuseIrp(PIRP irp, NTSTATUS status);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
    --irp->CurrentLocation;
    --irp->Tail.Overlay.CurrentStackLocation;
}
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
inline void IoMarkIrpPending(PIRP irp) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invoke_on_success, BOOLEAN invoke_on_error,
                            BOOLEAN invoke_on_cancel);

// Sends irp to device's driver (the next stack location becomes current).
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Runs the completion routines from the current location up and finishes
// the request. The IRP's status must not be STATUS_PENDING.
void IoCompleteRequest(PIRP irp, CCHAR priority_boost);

// A device-control request to device (internal: IRP_MJ_INTERNAL_DEVICE_CONTROL)
// that the layer completes into io_status_block and event. Buffered codes get
// a system buffer holding the input; METHOD_NEITHER passes the caller's
// buffers as they are. nullptr when memory is short.
PIRP IoBuildDeviceIoControlRequest(ULONG io_control_code, PDEVICE_OBJECT device, PVOID input_buffer,
                                   ULONG input_buffer_length, PVOID output_buffer,
                                   ULONG output_buffer_length, BOOLEAN internal_device_io_control,
                                   PKEVENT event, PIO_STATUS_BLOCK io_status_block);

namespace mirel::kernel {

// Sets the IRP's status and information and completes it; returns status.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);

}  // namespace mirel::kernel

// Cancellation.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
// TRUE when a cancel routine was called.
BOOLEAN IoCancelIrp(PIRP irp);
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);
