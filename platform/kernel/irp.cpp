/*
 * Moves a request packet down a stack of drivers and back up. IoInitializeIrp leaves the position
 * just past the highest location, IoCallDriver steps it down and calls the driver's dispatch
 * function, and IoCompleteRequest steps it up again, running the completion routines whose
 * conditions match. CurrentLocation and CurrentStackLocation describe the same position and must
 * move together. A completion routine can stop the climb and keep the packet; otherwise the packet
 * is freed at the top, after FinishThreaded has handed back the results of a Threaded one.
 */
#include "platform/kernel/irp.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/device.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/spin_lock.h"

namespace {

constexpr ULONG kIrpTag = PoolTag("Irp ");
constexpr ULONG kBufferTag = PoolTag("IrpB");
// Stamped into a packet by IoInitializeIrp and cleared by IoFreeIrp, which aborts on any other
// value.
constexpr CSHORT kIrpType = 6;

KSPIN_LOCK g_cancel_lock = 0;

[[noreturn]] void Fatal(const char* what, PIRP irp) {
    std::fprintf(stderr, "I/O manager: %s (IRP %p)\n", what, static_cast<void*>(irp));
    std::abort();
}

// The locations lie directly behind the header in the same allocation, so location n is at
// FirstLocation(irp) + n - 1.
PIO_STACK_LOCATION FirstLocation(PIRP irp) {
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
}

// The end of a request that the layer built: copy back, report, free.
void FinishThreaded(PIRP irp) {
    // STATUS_BUFFER_OVERFLOW does not pass NT_SUCCESS, but it reports output that was cut short,
    // so it is let through by name.
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) &&
        irp->AssociatedIrp.SystemBuffer != nullptr && irp->CallerOutput != nullptr &&
        (NT_SUCCESS(irp->IoStatus.Status) || irp->IoStatus.Status == STATUS_BUFFER_OVERFLOW)) {
        // With Information 64 and CallerOutputLength 16, only 16 bytes are copied, so the caller's
        // buffer is not overrun.
        ULONG_PTR n = std::min<ULONG_PTR>(irp->IoStatus.Information, irp->CallerOutputLength);
        RtlCopyMemory(irp->CallerOutput, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    // The waiter may go on (and check for leaks) as soon as the event is set.
    PKEVENT event = irp->UserEvent;
    // This also releases the system buffer, so the copy out has to come first.
    IoFreeIrp(irp);
    if (event != nullptr) KeSetEvent(event, 0, FALSE);
}

}  // namespace

USHORT IoSizeOfIrp(CCHAR stack_size) {
    return static_cast<USHORT>(sizeof(IRP) + stack_size * sizeof(IO_STACK_LOCATION));
}

// With stack_size 3, CurrentLocation becomes 4 and the pointer lands one past the third location.
// There is no current location until the first IoCallDriver; before that only the next one, number
// 3, may be filled in.
void IoInitializeIrp(PIRP irp, USHORT packet_size, CCHAR stack_size) {
    RtlZeroMemory(irp, packet_size);
    irp->Type = kIrpType;
    irp->Size = packet_size;
    irp->StackCount = stack_size;
    irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation = FirstLocation(irp) + stack_size;
    InitializeListHead(&irp->ThreadListEntry);
}

PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN) {
    if (!mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp")) return nullptr;
    // At least one location must exist, or the next location would lie inside the header.
    if (stack_size < 1) stack_size = 1;
    USHORT size = IoSizeOfIrp(stack_size);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
    if (irp == nullptr) return nullptr;
    IoInitializeIrp(irp, size, stack_size);
    return irp;
}

void IoFreeIrp(PIRP irp) {
    if (irp->Type != kIrpType) Fatal("IoFreeIrp of something that is not an IRP", irp);
    // SystemBuffer shares a union with MasterIrp and IrpCount; the flag tells that it holds a pool
    // buffer the packet owns.
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr)
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
    irp->Type = 0;
    ExFreePoolWithTag(irp, kIrpTag);
}

// Count and size are read first because IoInitializeIrp zeroes the whole packet. Flags, parameters
// and the completion routine have to be set again before the next send.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
    CCHAR stack = irp->StackCount;
    USHORT size = irp->Size;
    IoInitializeIrp(irp, size, stack);
    irp->IoStatus.Status = status;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    // The copied routine belongs to the driver above and would run a second time if left here. For
    // the same reason IoSetCompletionRoutine must come after this call, not before it.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invoke_on_success, BOOLEAN invoke_on_error,
                            BOOLEAN invoke_on_cancel) {
    // The routine goes into the lower driver's location, because IoCompleteRequest examines each
    // location as it leaves it for the one above.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (invoke_on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invoke_on_error) next->Control |= SL_INVOKE_ON_ERROR;
    if (invoke_on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    if (!mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver")) return STATUS_UNSUCCESSFUL;
    // With StackCount 2 the position runs 3, 2, 1; a third call would step below the first
    // location into the header.
    if (irp->CurrentLocation <= 1) Fatal("no stack location left for IoCallDriver", irp);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Kept for later: IoCompleteRequest and IoCancelIrp read it to tell a routine which device it
    // is called for.
    stack->DeviceObject = device;
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
    // The driver may complete and so free the packet in here, so irp must not be touched
    // afterwards.
    return dispatch(device, irp);
}

void IoCompleteRequest(PIRP irp, CCHAR) {
    mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    if (irp->IoStatus.Status == STATUS_PENDING)
        Fatal("IoCompleteRequest with the status STATUS_PENDING", irp);
    // A climb that runs to its end leaves the position at StackCount + 2.
    if (irp->CurrentLocation > irp->StackCount + 1) Fatal("IRP completed twice", irp);
    // A completed request can no longer be cancelled (whole: a canceller may
    // look at the routine at once).
    IoSetCancelRoutine(irp, nullptr);
    // Walk up from the current location; the routine in a location belongs
    // to the driver above it, whose device is current once we have moved up.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The variable stack trails one below the position. With StackCount 2 and completion at
    // location 1, the rounds handle location 1 at position 2 and location 2 at position 3;
    // position 4 ends the loop.
    for (IoSkipCurrentIrpStackLocation(irp); irp->CurrentLocation <= irp->StackCount + 1;
         ++stack, IoSkipCurrentIrpStackLocation(irp)) {
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        // Read afresh in each round, since a completion routine may have changed the status for
        // those above it.
        NTSTATUS status = irp->IoStatus.Status;
        bool invoke = stack->CompletionRoutine != nullptr &&
                      ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                       (irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // Cleared before the call, because the routine may free the packet or send it again, and
        // nothing may be written to it after that.
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->Control = 0;
        if (invoke) {
            // Above the top location there is no driver, so a routine set by the packet's creator
            // gets a null device.
            PDEVICE_OBJECT device = irp->CurrentLocation == irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // The routine has taken the packet over and may already have freed it, so leave
            // without another access.
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // Without a routine the pending mark is carried up here; a routine that runs has to do
            // so itself. The test on CurrentLocation keeps the mark from being written past the
            // top location.
            IoMarkIrpPending(irp);
        }
    }
    if (irp->Threaded) {
        FinishThreaded(irp);
    } else {
        // Nobody above claimed the IRP: it ends here.
        IoFreeIrp(irp);
    }
}

namespace mirel::kernel {

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the argument rather than irp->IoStatus.Status, because the packet may be gone by
    // now.
    return status;
}

}  // namespace mirel::kernel

PIRP IoBuildDeviceIoControlRequest(ULONG io_control_code, PDEVICE_OBJECT device, PVOID input_buffer,
                                   ULONG input_buffer_length, PVOID output_buffer,
                                   ULONG output_buffer_length, BOOLEAN internal_device_io_control,
                                   PKEVENT event, PIO_STATUS_BLOCK io_status_block) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest"))
        return nullptr;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    // The target driver sees this location as its current one once IoCallDriver has stepped down.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        internal_device_io_control ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = io_control_code;
    next->Parameters.DeviceIoControl.InputBufferLength = input_buffer_length;
    next->Parameters.DeviceIoControl.OutputBufferLength = output_buffer_length;
    ULONG method = IoctlMethod(io_control_code);
    if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = input_buffer;
        irp->UserBuffer = output_buffer;
    } else {
        // Buffered input for every other method; the direct methods hand the
        // output buffer over as it is.
        ULONG size = method == METHOD_BUFFERED ? std::max(input_buffer_length, output_buffer_length)
                                               : input_buffer_length;
        // METHOD_BUFFERED uses one buffer both ways: 8 bytes in and 32 out give 32, with the input
        // in the first 8. If size is 0, SystemBuffer stays null and completion neither copies nor
        // frees.
        if (size > 0) {
            irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, size, kBufferTag);
            if (irp->AssociatedIrp.SystemBuffer == nullptr) {
                IoFreeIrp(irp);
                return nullptr;
            }
            RtlZeroMemory(irp->AssociatedIrp.SystemBuffer, size);
            if (input_buffer != nullptr && input_buffer_length > 0)
                RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, input_buffer, input_buffer_length);
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (method == METHOD_BUFFERED) {
            // Without this flag FinishThreaded skips the copy back.
            if (output_buffer != nullptr && output_buffer_length > 0)
                irp->Flags |= IRP_INPUT_OPERATION;
            irp->CallerOutput = output_buffer;
            irp->CallerOutputLength = output_buffer_length;
        }
        irp->UserBuffer = output_buffer;
    }
    // Sends completion through FinishThreaded, so the caller must not free the packet once it is
    // sent, and the event and status block must stay valid until it completes.
    irp->Threaded = TRUE;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = io_status_block;
    irp->UserEvent = event;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    return irp;
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    // The exchange is atomic, so of two parties removing the routine just one gets it; the other
    // sees nullptr.
    return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

void IoAcquireCancelSpinLock(PKIRQL irql) {
    KeAcquireSpinLock(&g_cancel_lock, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
    KeReleaseSpinLock(&g_cancel_lock, irql);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken out, so a driver that installs its routine too late for the
    // exchange can still find Cancel set.
    irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine needs this level to pass to IoReleaseCancelSpinLock.
    irp->CancelIrql = irql;
    // The cancel routine releases the cancel spin lock.
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    return TRUE;
}
