/*
 * Runs a device whose client slots each buffer records in a FIFO, filled by kernel senders and
 * drained by user programs. The driver entry builds the device in nonpaged memory and publishes it
 * in g_device; Dispatch then passes requests to handlers that use it under g_driver_lock. The
 * commands run in the base class RecAgentBus, which relies on the overrides here for FIFO access,
 * slot storage, time and locking. Unload takes the device out of g_device before destroying it.
 */
#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"

#include <cstring>
#include <new>

#include "platform/kernel/irql.h"
#include "platform/kernel/ke_time.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/unicode_string.h"
#include "protocol/le.h"

namespace {

using mirel::protocol::kIoctlHeaderSize;
using mirel::protocol::kRecAgentFifoSize;

// Held while a request uses g_device, so that Unload cannot remove the device in the middle of a
// command.
RecAgentDriverLock g_driver_lock;
MrlRecAgentDevice* g_device = nullptr;

// A FIFO made over a 200000-byte buffer holds one byte less.
constexpr ULONG kFifoItems = kRecAgentFifoSize - 1;

// Decodes the header, runs the command on the data behind it and writes Length and Status back
// into the same buffer. A request without a buffer succeeds and does nothing.
NTSTATUS DeviceRequest(PIRP irp, PIO_STACK_LOCATION stack) {
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    if (buffer == nullptr) return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    IoctlRequestHeader header;
    // Decoding gets the smaller of the two lengths, so the header has to fit the input as well as
    // the output.
    if (!mirel::protocol::IoctlHeaderDecode(buffer, in < out ? in : out, header) ||
        !mirel::protocol::IoctlLengthsMatch(header, in, out)) {
        // The reply's Length is cleared only when both lengths cover a whole header; a shorter
        // buffer is left untouched.
        if (in >= kIoctlHeaderSize && out >= kIoctlHeaderSize)
            mirel::le::Put32(buffer + mirel::protocol::kIoctlOffLength, 0);
        return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    }
    g_driver_lock.Acquire();
    // This status stands when no device is published.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (g_device != nullptr)
        status = g_device->RunCommand(header, buffer + kIoctlHeaderSize, stack->FileObject);
    g_driver_lock.Release();
    header.Status = status;
    mirel::le::Put32(buffer + mirel::protocol::kIoctlOffLength, header.Length);
    mirel::le::Put32(buffer + mirel::protocol::kIoctlOffStatus, static_cast<uint32_t>(status));
    return mirel::kernel::CompleteIrp(irp, status, out);
}

NTSTATUS InterfaceRequest(PIRP irp, PIO_STACK_LOCATION stack) {
    g_driver_lock.Acquire();
    NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
    ULONG_PTR information = 0;
    // The bytes of this pointer are what the caller receives, so its type has to be the
    // RecAgentInterface* that the caller reads them as. sizeof(iface) below is the size of a
    // pointer, not of the interface.
    RecAgentInterface* iface = g_device != nullptr ? g_device->Interface() : nullptr;
    if (iface != nullptr && irp->AssociatedIrp.SystemBuffer != nullptr &&
        stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(iface)) {
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &iface, sizeof(iface));
        status = STATUS_SUCCESS;
        information = sizeof(iface);
    }
    g_driver_lock.Release();
    return mirel::kernel::CompleteIrp(irp, status, information);
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_SHUTDOWN:
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_CLEANUP:
            // A handle going away takes its clients with it.
            g_driver_lock.Acquire();
            // Cleanup arrives when the last handle to the file object is closed, while close waits
            // until the remaining references are gone; FileObject identifies the clients to drop.
            if (g_device != nullptr) g_device->CloseClientsOf(stack->FileObject);
            g_driver_lock.Release();
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_DEVICE_CONTROL:
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_DEVICE_REQUEST)
                return DeviceRequest(irp, stack);
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_RECAGENT_GET_INTERFACE)
                return InterfaceRequest(irp, stack);
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
        default:
            return mirel::kernel::CompleteIrp(irp, STATUS_NOT_IMPLEMENTED, 0);
    }
}

void Unload(PDRIVER_OBJECT) {
    g_driver_lock.Acquire();
    MrlRecAgentDevice* device = g_device;
    // The callbacks run while the device is still whole and published, before anything is torn
    // down.
    if (device != nullptr) device->Interface()->NotifyUnload();
    g_device = nullptr;
    g_driver_lock.Release();
    // Destruction waits until the lock is released, since routines such as IoDeleteSymbolicLink
    // need PASSIVE_LEVEL and may not run under a spin lock.
    if (device != nullptr) {
        device->~MrlRecAgentDevice();
        ExFreePoolWithTag(device, RecAgentBus::kPoolTag);
    }
}

}  // namespace

// Failures are left in status_, which the driver entry reads through ConstructionStatus. A
// constructor that stops early leaves cleaning up to the destructor.
MrlRecAgentDevice::MrlRecAgentDevice(PDRIVER_OBJECT driver, RecAgentDriverLock* driver_lock)
    : interface_(this, driver_lock) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, kMrlRecAgentDeviceName);
    RtlInitUnicodeString(&link, kMrlRecAgentLinkName);
    status_ = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_);
    if (!NT_SUCCESS(status_)) {
        // A null device_ makes the destructor skip the link and the device.
        device_ = nullptr;
        return;
    }
    status_ = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status_)) return;
    IoRegisterShutdownNotification(device_);
    start_ms_ = ClockMs();
    pool_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kPoolSize, kPoolTag));
    if (pool_ == nullptr) {
        status_ = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    // Cuts the pool into three FIFO buffers, at offsets 0, 200000 and 400000, which become clients
    // 0, 1 and 2. They are passed as not owned, because they can only be freed together as pool_.
    for (ULONG offset = 0; offset < kPoolSize; offset += kRecAgentFifoSize) {
        int client = Allocate(pool_ + offset, false);
        if (client < 0) {
            status_ = STATUS_INSUFFICIENT_RESOURCES;
            return;
        }
        Client(client).Preallocated = 1;
    }
}

MrlRecAgentDevice::~MrlRecAgentDevice() {
    for (int c = 0; c < kClients; ++c) {
        // Release gives back only buffers that the slot owns; those inside pool_ come back as null
        // and go with the pool below.
        void* buffer = Release(c);
        if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTag);
    }
    if (pool_ != nullptr) ExFreePoolWithTag(pool_, kPoolTag);
    if (device_ != nullptr) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, kMrlRecAgentLinkName);
        IoUnregisterShutdownNotification(device_);
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(device_);
    }
}

ULONG MrlRecAgentDevice::Read(int client, void* destination, ULONG length) {
    if (!IsClientOpen(client)) return 0;
    return fifos_[client].Read(static_cast<UCHAR*>(destination), length);
}

ULONG MrlRecAgentDevice::Write(int client, const void* source, ULONG length) {
    if (!IsClientOpen(client)) return 0;
    return fifos_[client].Write(static_cast<const UCHAR*>(source), length);
}

ULONG MrlRecAgentDevice::Used(int client) {
    return IsClientOpen(client) ? fifos_[client].NumberOfItemsAvailableForRead() : 0;
}

ULONG MrlRecAgentDevice::Free(int client) {
    return IsClientOpen(client) ? fifos_[client].NumberOfItemsAvailableForWrite() : 0;
}

void MrlRecAgentDevice::Reset(int client) {
    // Tests only for a valid FIFO, whereas Read and Write ask IsClientOpen.
    if (client >= 0 && client < kClients && IsOpen(client)) fifos_[client].Flush();
}

// Raises the IRQL first and spins second. In the other order, an interrupt on the same processor
// could take over from the holder and spin for a lock that can then never be released.
void MrlRecAgentDevice::Lock() {
    KIRQL old;
    const KIRQL current = KeGetCurrentIrql();
    // KeRaiseIrql must not be given a lower level than the current one, so a caller above
    // CLOCK_LEVEL stays where it is.
    KeRaiseIrql(current > CLOCK_LEVEL ? current : CLOCK_LEVEL, &old);
    while (lock_flag_.exchange(1, std::memory_order_acquire) != 0) {
    }
    // Written only once the flag is won; a waiting processor would otherwise overwrite the
    // holder's saved level.
    lock_irql_ = old;
}

void MrlRecAgentDevice::Unlock() {
    // Read before the flag is cleared, because the next holder may store its own level right after
    // that.
    const KIRQL old = lock_irql_;
    lock_flag_.store(0, std::memory_order_release);
    KeLowerIrql(old);
}

bool MrlRecAgentDevice::IsOpen(int client) {
    return client >= 0 && client < kClients && fifos_[client].IsValid();
}

// Takes the lowest slot without a valid FIFO. The buffer must have room for kRecAgentFifoSize
// bytes; on -1 it is untouched and still the caller's.
int MrlRecAgentDevice::Allocate(void* buffer, bool owns) {
    for (int c = 0; c < kClients; ++c) {
        if (fifos_[c].IsValid()) continue;
        std::memset(buffer, 0, kRecAgentFifoSize);
        fifos_[c].Initialize(kFifoItems, NonPagedPool, static_cast<UCHAR*>(buffer));
        buffers_[c] = static_cast<UCHAR*>(buffer);
        Client(c).OwnsBuffer = owns ? 1 : 0;
        ResetClient(c);
        return c;
    }
    return -1;
}

// Frees the slot and hands an owned buffer to the caller, who must free it. Null means either that
// the slot was not in use or that its buffer belongs to pool_.
void* MrlRecAgentDevice::Release(int client) {
    if (client < 0 || client >= kClients || !fifos_[client].IsValid()) return nullptr;
    void* buffer = Client(client).OwnsBuffer ? buffers_[client] : nullptr;
    fifos_[client].Invalidate();
    buffers_[client] = nullptr;
    return buffer;
}

ULONG MrlRecAgentDevice::ClockMs() {
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    // With a frequency of 10000000 per_ms is 10000, and a counter of 50000000 gives 5000 ms. A
    // frequency below 1000 would make the divisor 0, hence the check below.
    const LONGLONG per_ms = frequency.QuadPart / 1000;
    return static_cast<ULONG>(per_ms > 0 ? counter.QuadPart / per_ms : 0);
}

ULONG MrlRecAgentDevice::TimeMs(ULONG* high) {
    if (high != nullptr) *high = 0;
    // Unsigned subtraction stays right when the 32-bit clock wraps: a start of 4294967290 and a
    // clock of 4 give 10.
    return ClockMs() - start_ms_;
}

KIRQL MrlRecAgentDevice::GetIrql() {
    return KeGetCurrentIrql();
}

NTSTATUS MrlRecAgentDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Must precede the construction of the device, which receives a pointer to this lock.
    KeInitializeSpinLock(&g_driver_lock.Lock);
    void* memory =
        ExAllocatePoolWithTag(NonPagedPool, sizeof(MrlRecAgentDevice), RecAgentBus::kPoolTag);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* device = new (memory) MrlRecAgentDevice(driver, &g_driver_lock);
    const NTSTATUS status = device->ConstructionStatus();
    if (!NT_SUCCESS(status)) {
        // The object was made by placement new, so its destructor has to be called by hand before
        // the memory is freed.
        device->~MrlRecAgentDevice();
        ExFreePoolWithTag(memory, RecAgentBus::kPoolTag);
        return status;
    }
    for (auto& major : driver->MajorFunction) major = Dispatch;
    driver->DriverUnload = Unload;
    // Published last, when construction has succeeded and the dispatch table is filled.
    g_device = device;
    return STATUS_SUCCESS;
}

void MrlRecAgentRegisterService() {
    mirel::kernel::RegisterDriverService(kMrlRecAgentServicePath, MrlRecAgentDriverEntry);
}

namespace mirel::recagent {

MrlRecAgentDevice* LoadedDevice() {
    return g_device;
}

}  // namespace mirel::recagent
