// The adapter driver's side of the port class: the adapter device on its
// physical device, Plug and Play start and remove, subdevices, physical
// connections, power management registration, and the interface ids.
#include <cstring>
#include <mutex>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irql.h"
#include "platform/portcls/pin_stream.h"
#include "platform/portcls/portcls.h"

namespace {

// The ids built here differ in their first 32 bits alone, so every value passed in has to be
// unique.
constexpr GUID PcId(uint32_t first) {
    return {first, 0x4D52, 0x11D2, {0x9A, 0x3C, 0x00, 0x60, 0x97, 0x4E, 0x3B, 0x5C}};
}

}  // namespace

// This is the standard COM id and is therefore written out instead of being built with PcId.
const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const GUID IID_IPort = PcId(0xB4C90A25);
const GUID IID_IPortWaveCyclic = PcId(0xB4C90A26);
const GUID IID_IPortTopology = PcId(0xB4C90A30);
const GUID IID_IMiniport = PcId(0xB4C90A24);
const GUID IID_IMiniportWaveCyclic = PcId(0xB4C90A27);
const GUID IID_IMiniportTopology = PcId(0xB4C90A31);
const GUID IID_IMiniportWaveCyclicStream = PcId(0xB4C90A28);
const GUID IID_IDmaChannel = PcId(0x22C6AC61);
const GUID IID_IServiceSink = PcId(0x22C6AC64);
const GUID IID_IServiceGroup = PcId(0x22C6AC65);
const GUID IID_IAdapterPowerManagement = PcId(0x793417D0);
const GUID CLSID_PortWaveCyclic = PcId(0xB4C90A2A);
const GUID CLSID_PortTopology = PcId(0xB4C90A32);

namespace {

constexpr ULONG kMaxSubdevices = 8;
constexpr ULONG kMaxConnections = 8;
constexpr size_t kNameChars = 32;

// A null device marks a free slot. An occupied slot owns one reference to unknown, taken at
// registration and given back by ReleaseDevice.
struct Subdevice {
    PDEVICE_OBJECT device;
    WCHAR name[kNameChars];
    PUNKNOWN unknown;
};

// What the port class keeps in the adapter device's extension.
struct PcDeviceContext {
    PCPFNSTARTDEVICE start_device;
    PDEVICE_OBJECT next;  // the device below (the physical device's stack)
    ULONG max_objects;
    // An owned reference, or null. It was obtained by querying for IAdapterPowerManagement, which
    // is why DispatchPower may cast it back.
    PUNKNOWN power;
    ULONG connection_count;
    mirel::portcls::PhysicalConnection connections[kMaxConnections];
};

// Subdevices of every adapter device; changed at PASSIVE_LEVEL only.
std::mutex g_mutex;
// All adapter devices share these eight slots, and g_mutex guards them.
Subdevice g_subdevices[kMaxSubdevices];

// The context occupies the start of the device extension, so a driver that uses the extension too
// must leave the first sizeof(PcDeviceContext) bytes alone.
PcDeviceContext* Context(PDEVICE_OBJECT device) {
    return static_cast<PcDeviceContext*>(device->DeviceExtension);
}

// An exact comparison, case included. For "Wave" and "Wave2" the loop stops at index 4, where the
// null differs from '2', so a prefix does not match.
bool SameName(const WCHAR* a, PCWSTR b) {
    size_t i = 0;
    for (; a[i] != 0 && b[i] != 0; ++i)
        if (a[i] != b[i]) return false;
    return a[i] == b[i];
}

// Releases what the port class holds for fdo: its subdevices and power
// management.
void ReleaseDevice(PDEVICE_OBJECT fdo) {
    PcDeviceContext* ctx = Context(fdo);
    // The pointers are moved out under the lock and released after it. The release calls run code
    // of the objects, and if that code looked up a subdevice while the lock was held, it would
    // block on g_mutex.
    PUNKNOWN released[kMaxSubdevices] = {};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (ULONG i = 0; i < kMaxSubdevices; ++i)
            if (g_subdevices[i].device == fdo) {
                released[i] = g_subdevices[i].unknown;
                g_subdevices[i] = Subdevice{};
            }
    }
    for (PUNKNOWN u : released) {
        if (u == nullptr) continue;
        IPort* port = nullptr;
        // The query adds a reference that port->Release gives back. The slot's own reference is
        // dropped last, so the object outlives ReleaseMiniport.
        if (NT_SUCCESS(u->QueryInterface(IID_IPort, reinterpret_cast<PVOID*>(&port)))) {
            port->ReleaseMiniport();
            port->Release();
        }
        u->Release();
    }
    if (ctx->power != nullptr) ctx->power->Release();
    ctx->power = nullptr;
}

NTSTATUS OnForwarded(PDEVICE_OBJECT, PIRP, PVOID context) {
    // The event wakes ForwardAndWait, and the status returned stops further completion, so the
    // request can be completed again later by its waiter. The request is not touched here after
    // the event is set.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes irp to the devices below and waits until they are done with it; the
// request is ours again afterwards.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT next, PIRP irp) {
    // The event lives in this stack frame, so the function must not return before the completion
    // routine has set it; the wait therefore has no timeout.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The stack location is copied, not skipped, because the completion routine needs the next
    // location to be registered in.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnForwarded, &done, TRUE, TRUE, TRUE);
    IoCallDriver(next, irp);
    // If the request finished inside IoCallDriver the event is already set and this returns at
    // once. The final status is then read from the request, not from IoCallDriver.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// Plug and Play of the adapter device: the devices below start first, then
// the adapter's start routine runs; on removal the subdevices go, the request
// passes down and the adapter device leaves the stack. Other requests pass
// down as they are.
NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PcDeviceContext* ctx = Context(fdo);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = STATUS_SUCCESS;
            if (ctx->next != nullptr) status = ForwardAndWait(ctx->next, irp);
            // Runs only after the lower devices have started; if they fail, their status completes
            // the request and the adapter is not started.
            if (NT_SUCCESS(status)) status = ctx->start_device(fdo, irp, nullptr);
            return mirel::kernel::CompleteIrp(irp, status, 0);
        }
        case IRP_MN_REMOVE_DEVICE: {
            // The order matters: subdevices are released while the stack is whole, the request
            // goes down, then the device is detached and deleted. Deletion comes last because the
            // context lives in the device's extension.
            PDEVICE_OBJECT next = ctx->next;
            ReleaseDevice(fdo);
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status;
            if (next != nullptr) {
                // No completion routine is needed here, so the location is skipped. After
                // IoCallDriver the request may be gone, and only the returned status is used.
                IoSkipCurrentIrpStackLocation(irp);
                status = IoCallDriver(next, irp);
                IoDetachDevice(next);
            } else {
                status = mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
            }
            IoDeleteDevice(fdo);
            return status;
        }
        default:
            if (ctx->next == nullptr) {
                // With no device below, the request ends here with the status and information it
                // already carries.
                NTSTATUS status = irp->IoStatus.Status;
                return mirel::kernel::CompleteIrp(irp, status, irp->IoStatus.Information);
            }
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(ctx->next, irp);
    }
}

// Power of the adapter device: the registered power management hears the
// device state that a system or device state means.
NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PcDeviceContext* ctx = Context(fdo);
    NTSTATUS status = STATUS_SUCCESS;
    if (ctx->power != nullptr &&
        (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)) {
        // A device request names the state directly. For a system request, PowerSystemWorking
        // becomes D0 and every other system state D3.
        DEVICE_POWER_STATE state = PowerStateOf(stack).DeviceState;
        if (PowerType(stack) == SystemPowerState)
            state = PowerStateOf(stack).SystemState == PowerSystemWorking ? PowerDeviceD0
                                                                          : PowerDeviceD3;
        if (stack->MinorFunction == IRP_MN_SET_POWER)
            static_cast<IAdapterPowerManagement*>(ctx->power)->PowerChangeState(state);
        else
            status =
                static_cast<IAdapterPowerManagement*>(ctx->power)->QueryPowerChangeState(state);
    }
    // Called while the request is still ours, before the completion gives it up.
    PoStartNextPowerIrp(irp);
    return mirel::kernel::CompleteIrp(irp, status, 0);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT, PIRP irp) {
    return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
}

}  // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING,
                                   PDRIVER_ADD_DEVICE add_device) {
    // Every slot gets the default first; the Plug and Play and power handlers must be set after
    // this loop or it would overwrite them.
    for (auto& major : driver->MajorFunction) major = DispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = add_device;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo,
                            PCPFNSTARTDEVICE start_device, ULONG max_objects,
                            ULONG device_extension_size) {
    PDEVICE_OBJECT fdo;
    // One extension holds the context followed by the extra bytes the driver asked for.
    NTSTATUS status =
        IoCreateDevice(driver, static_cast<ULONG>(sizeof(PcDeviceContext)) + device_extension_size,
                       nullptr, FILE_DEVICE_SOUND, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    PcDeviceContext* ctx = Context(fdo);
    *ctx = PcDeviceContext{};
    ctx->start_device = start_device;
    ctx->max_objects = max_objects;
    ctx->next = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Cleared only once the context is filled in and the device is attached, since requests may
    // arrive from then on.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN unknown) {
    if (device == nullptr || name == nullptr || unknown == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    ULONG mine = 0;
    // Each comparison adds 0 or 1, which gives the number of slots this device already uses, to be
    // held against its max_objects.
    for (const Subdevice& s : g_subdevices) mine += s.device == device;
    if (mine >= Context(device)->max_objects) return STATUS_INSUFFICIENT_RESOURCES;
    for (Subdevice& s : g_subdevices) {
        if (s.device != nullptr) continue;
        s.device = device;
        size_t i = 0;
        // Keeps at most 31 characters, so that the terminator still fits in the array.
        for (; i + 1 < kNameChars && name[i] != 0; ++i) s.name[i] = name[i];
        s.name[i] = 0;
        s.unknown = unknown;
        unknown->AddRef();
        return STATUS_SUCCESS;
    }
    // Reached when the shared table is full, even if this device is below its own limit.
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG from_pin,
                                      PUNKNOWN to, ULONG to_pin) {
    PcDeviceContext* ctx = Context(device);
    if (ctx->connection_count >= kMaxConnections) return STATUS_INSUFFICIENT_RESOURCES;
    // The pointers are stored without taking a reference, so they stay usable only while someone
    // else keeps the objects alive.
    ctx->connections[ctx->connection_count++] = {from, from_pin, to, to_pin};
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID device) {
    PcDeviceContext* ctx = Context(static_cast<PDEVICE_OBJECT>(device));
    IAdapterPowerManagement* power = nullptr;
    NTSTATUS status =
        unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status)) return status;
    // The old object is released only after the new one has answered the query, so a failed
    // registration leaves the earlier one in place. The reference from the query now belongs to
    // the context.
    if (ctx->power != nullptr) ctx->power->Release();
    ctx->power = power;
    return STATUS_SUCCESS;
}

namespace mirel::portcls {

namespace {

// Returns the first subdevice that has both the name and the interface; one with the right name
// but another interface is passed over. The query runs under the lock, so the slot cannot be
// emptied meanwhile. The result carries a reference the caller must release; null means no match.
template <class T>
T* FindSubdevice(PCWSTR name, REFIID iid) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Subdevice& s : g_subdevices) {
        if (s.device == nullptr || !SameName(s.name, name)) continue;
        T* port = nullptr;
        if (NT_SUCCESS(s.unknown->QueryInterface(iid, reinterpret_cast<PVOID*>(&port))))
            return port;
    }
    return nullptr;
}

}  // namespace

IPortWaveCyclic* FindWaveSubdevice(PCWSTR name) {
    return FindSubdevice<IPortWaveCyclic>(name, IID_IPortWaveCyclic);
}

IPortTopology* FindTopologySubdevice(PCWSTR name) {
    return FindSubdevice<IPortTopology>(name, IID_IPortTopology);
}

// Copies at most max entries and returns how many were copied: with three connections and max 2 it
// returns 2, which does not tell the caller that one was left out.
ULONG PhysicalConnections(PDEVICE_OBJECT device, PhysicalConnection* out, ULONG max) {
    PcDeviceContext* ctx = Context(device);
    ULONG n = ctx->connection_count < max ? ctx->connection_count : max;
    for (ULONG i = 0; i < n; ++i) out[i] = ctx->connections[i];
    return n;
}

}  // namespace mirel::portcls
