/*
 * Runs one control device on behalf of several adapters: Register creates it for the first adapter
 * and fills a slot, Unregister clears the slot and deletes the device with the last one. Device
 * requests and modem connects look through the slots in order and are passed to an adapter. One
 * lock, kept outside the object because it must outlive it, covers the global pointer, the slots
 * and the calls into the adapters, so an adapter cannot leave while it is being used.
 */
#include "drivers/jxusbvip/device/monitor_device.h"

#include <cstring>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/device_request_entry.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/pnp.h"
#include "protocol/ioctl_request.h"

namespace {

MonitorDevice* g_Monitor = nullptr;

// Made on first use and initially signalled, so the first Lock passes at once. As a
// synchronization event it lets one waiter through per Unlock.
PKEVENT MonitorLock() {
    static KEVENT* lock = [] {
        static KEVENT event;
        KeInitializeEvent(&event, SynchronizationEvent, TRUE);
        return &event;
    }();
    return lock;
}

// The low 32 bits of a pointer, for traces only: 0x1122334455667788 gives 55667788.
unsigned long Word(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

}  // namespace

// Not recursive: a thread that already holds the lock would wait for itself, so code called under
// it must not call Register or Unregister.
void MonitorDevice::Lock() {
    KeWaitForSingleObject(MonitorLock(), Executive, KernelMode, FALSE, nullptr);
}

void MonitorDevice::Unlock() {
    KeSetEvent(MonitorLock(), IO_NO_INCREMENT, FALSE);
}

MonitorDevice::MonitorDevice(PDRIVER_OBJECT driver)
    : KPnpDevice(driver, nullptr, kMonitorDeviceName, FILE_DEVICE_UNKNOWN, kMonitorLinkName, 0,
                 DO_BUFFERED_IO),
      m_Trace("MonitorDevice") {}

MonitorDevice::~MonitorDevice() {
    // Deleted by the driver's unload: nobody finds it any more.
    if (g_Monitor == this) g_Monitor = nullptr;
}

MonitorDevice* MonitorDevice::Current() {
    return g_Monitor;
}

void MonitorDevice::Register(BasicUsbDevice* adapter) {
    Lock();
    if (g_Monitor == nullptr) {
        auto* made = new MonitorDevice(adapter->DeviceObject()->DriverObject);
        if (made != nullptr && NT_SUCCESS(made->ConstructorStatus())) {
            // The I/O manager clears this flag only for devices made in DriverEntry; while it is
            // set, the device cannot be opened.
            made->DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
            g_Monitor = made;
        } else if (made != nullptr) {
            delete made;
        }
    }
    if (g_Monitor != nullptr) {
        bool listed = false;
        // An adapter already in a slot is not entered twice. With all four slots taken, another
        // adapter is left out without an error.
        for (BasicUsbDevice* a : g_Monitor->m_Slots) listed |= a == adapter;
        for (ULONG i = 0; !listed && i < kMonitorSlots; ++i) {
            if (g_Monitor->m_Slots[i] != nullptr) continue;
            g_Monitor->m_Slots[i] = adapter;
            listed = true;
        }
    }
    Unlock();
}

void MonitorDevice::Unregister(BasicUsbDevice* adapter) {
    Lock();
    if (g_Monitor != nullptr) {
        bool used = false;
        // One pass both clears the adapter and looks for others. With A and B registered, removing
        // A leaves used true through B; removing B then leaves it false and the device goes.
        for (BasicUsbDevice*& a : g_Monitor->m_Slots) {
            if (a == adapter) a = nullptr;
            used |= a != nullptr;
        }
        if (!used) {
            MonitorDevice* gone = g_Monitor;
            // Cleared before the delete, so the pointer does not refer to a device being
            // destroyed.
            g_Monitor = nullptr;
            delete gone;
        }
    }
    Unlock();
}

NTSTATUS MonitorDevice::Power(PIRP irp) {
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS MonitorDevice::DeviceControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_DEVICE_REQUEST) {
        TRACE_CH(m_Trace, 0, "Unknown DeviceControl code %lX", static_cast<unsigned long>(code));
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    DeviceRequest request;
    switch (CheckDeviceRequest(irp, &request, m_Trace)) {
        case DeviceRequestCheck::kNoBuffer:
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        case DeviceRequestCheck::kLengthMismatch: {
            // Length is 0 already; Status too when the buffer holds it.
            const ULONG held = stack->Parameters.DeviceIoControl.InputBufferLength >
                                       stack->Parameters.DeviceIoControl.OutputBufferLength
                                   ? stack->Parameters.DeviceIoControl.InputBufferLength
                                   : stack->Parameters.DeviceIoControl.OutputBufferLength;
            // The buffer is as large as the longer of the two lengths: with 8 bytes in and 64 out,
            // held is 64. Status is written only if its 4 bytes fit.
            if (held >= mirel::protocol::kIoctlOffStatus + 4)
                SetDeviceRequestStatus(
                    DeviceRequest{static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer), 0, 0},
                    STATUS_INVALID_PARAMETER);
            return Complete(irp, STATUS_INVALID_PARAMETER,
                            stack->Parameters.DeviceIoControl.OutputBufferLength);
        }
        case DeviceRequestCheck::kTaken:
            break;
    }
    const VoipRequester who{stack->FileObject, irp->RequestorMode};
    Lock();
    BasicUsbDevice* adapter = nullptr;
    // Takes the first occupied slot; earlier ones may be empty after an Unregister.
    for (BasicUsbDevice* a : m_Slots)
        if (adapter == nullptr) adapter = a;
    const NTSTATUS result = adapter != nullptr
                                ? adapter->Control(request.buffer, request.length, who)
                                : STATUS_INVALID_PARAMETER;
    Unlock();
    // The adapter's result goes into the request's header while the request itself succeeds, since
    // buffered output is not copied back to the caller on an error status.
    SetDeviceRequestStatus(request, result);
    return Complete(irp, STATUS_SUCCESS, request.outputLength);
}

NTSTATUS MonitorDevice::InternalDeviceControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_INTERNAL_MODEM_CONNECT) {
        TRACE_CH(m_Trace, 0, "InternalDeviceControl FAIL code %lX)",
                 static_cast<unsigned long>(code));
        return Complete(irp, STATUS_UNSUCCESSFUL, 0);
    }
    TRACE_CH(m_Trace, 0, "Connect required...");
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The same buffer brings the client pointer in and takes the table pointer out, so both
    // lengths must hold a pointer.
    if (buffer == nullptr || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(PVOID) ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(PVOID))
        return Complete(irp, STATUS_UNSUCCESSFUL, 0);
    ModemClient* client = nullptr;
    std::memcpy(&client, buffer, sizeof client);
    TRACE_CH(m_Trace, 0, "Connecting to %lX", Word(client));
    ModemClientInterface* table = nullptr;
    Lock();
    // A nonzero result from Open is a refusal: table is reset to null so that the next adapter is
    // tried. The first table obtained ends the attempts.
    for (BasicUsbDevice* a : m_Slots)
        if (table == nullptr && a != nullptr && a->Open(client, &table) != 0) table = nullptr;
    Unlock();
    if (table == nullptr) {
        TRACE_CH(m_Trace, 0, "Connect failed...");
        return Complete(irp, STATUS_UNSUCCESSFUL, 0);
    }
    TRACE_CH(m_Trace, 1, "Connected %lX (passed p1 =%lX, p2 = %lX)", Word(table), Word(client),
             0ul);
    std::memcpy(buffer, &table, sizeof table);
    return Complete(irp, STATUS_SUCCESS, sizeof table);
}
