/*
 * Brings up an audio adapter whose streams are served by another driver's function table. Driver
 * entry hands AddDevice to the port class and puts DispatchPnp in front of its Plug and Play
 * handler; when the device starts, StartDevice queries for the table, creates the common object
 * and installs the topology filter before the two wave filters that connect to it. The query
 * record g_binding is shared by all starts and lives until Unload. The trace interface is set by a
 * successful query and cleared on removal or unload.
 */
#include "drivers/jxvad/jxvad_adapter.h"

#include <cstdio>

#include "drivers/jxvad/adapter_common.h"
#include "drivers/jxvad/miniport_topology.h"
#include "drivers/jxvad/miniport_wave_cyclic.h"
#include "drivers/jxvad/vad_trace.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/unicode_string.h"
#include "platform/portcls/portcls.h"

namespace {

constexpr ULONG kBindingTag = PoolTag("JxAu");
// One topology and two wave filters; another InstallSubdevice call in StartDevice needs a higher
// limit here.
constexpr ULONG kMaxSubdevices = 3;

// The order is the search priority: FindHWDevice tries all units of one name before it goes on to
// the next.
const char* const kDeviceNames[] = {"JXVPPCI", "BrennoUsb", "BrennoHDA", "PellScUsb", "PellLCUsb"};

// Allocated by the first AcquireHWInterface call, reused by later ones and freed in Unload.
GenericBusPdoInterface* g_binding = nullptr;
// Port class's Plug and Play dispatch, which the driver's own passes on to.
PDRIVER_DISPATCH g_pcDispatchPnp = nullptr;

// Cuts a pointer to 32 bits to match the %x in the trace formats; on a 64-bit system the upper
// half is missing from the log.
unsigned Low32(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(p));
}

void Unload(PDRIVER_OBJECT) {
    if (g_binding != nullptr) ExFreePoolWithTag(g_binding, kBindingTag);
    g_binding = nullptr;
    VadSetTraceInterface(nullptr);
}

// Creates, initialises and registers one port of class_id with miniport.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT device, PIRP irp, PCWSTR name, REFCLSID class_id,
                          PUNKNOWN miniport, PUNKNOWN adapter, PUNKNOWN* port_unknown) {
    *port_unknown = nullptr;
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, class_id);
    if (!NT_SUCCESS(status)) return status;
    status = port->Init(device, irp, miniport, adapter, nullptr);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device, name, port);
    // On success the reference from PcNewPort passes to the caller through port_unknown. On
    // failure it is given back here and port_unknown stays null, so the caller has nothing to
    // release.
    if (NT_SUCCESS(status)) {
        *port_unknown = port;
    } else {
        // Has to come before Release, which may destroy the port.
        port->ReleaseMiniport();
        port->Release();
    }
    return status;
}

// The slot must be 0 or 1, because WavePortSlot returns nullptr for other values and the result is
// dereferenced. Topology must already be registered, since both connections name it.
NTSTATUS InstallWave(PDEVICE_OBJECT device, PIRP irp, PCWSTR name, AudioStreamInterface* table,
                     ULONG unit, ULONG slot, IAdapterCommon* common, PUNKNOWN topology) {
    auto* miniport = new (std::nothrow) CMiniportWaveCyclicMSVAD(table, unit);
    if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PUNKNOWN wave = nullptr;
    NTSTATUS status =
        InstallSubdevice(device, irp, name, CLSID_PortWaveCyclic, miniport, common, &wave);
    // Gives up the creation reference whether or not the install worked; from here on the miniport
    // lives by the references the port holds.
    miniport->Release();
    if (NT_SUCCESS(status)) {
        IPortWaveCyclic** slot_address = common->WavePortSlot(slot);
        // The query below overwrites the slot, so a port left there by an earlier install must be
        // released first or its reference would be lost.
        if (*slot_address != nullptr) (*slot_address)->Release();
        status = wave->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(slot_address));
    }
    if (NT_SUCCESS(status)) status = PcRegisterPhysicalConnection(device, topology, 3, wave, 1);
    if (NT_SUCCESS(status)) status = PcRegisterPhysicalConnection(device, wave, 3, topology, 0);
    // The slot has its own reference from QueryInterface, so the local one can go. Wave is null if
    // InstallSubdevice failed.
    if (wave != nullptr) wave->Release();
    return status;
}

// Each step runs only if the status so far is a success, and the references taken are dropped at
// the end on both outcomes. A null table does not stop the start: it is passed on to the wave
// miniports as it is.
NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
    VadTrace("JXAudio: StartDevice()\n");
    ULONG id = 0;
    AudioStreamInterface* table = AcquireHWInterface(&id, device);
    VadTrace("JXAudio: AcquireHWInterface Id = %d\n", static_cast<int>(id));

    auto* common = new (std::nothrow) AdapterCommon;
    if (common == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IAdapterCommon* adapter = nullptr;
    NTSTATUS status =
        common->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
    // Leaves the reference from QueryInterface as the one held here; had the query failed, this
    // would destroy the object and adapter would still be null.
    common->Release();
    if (NT_SUCCESS(status)) status = adapter->Init(device);
    if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(adapter, device);

    PUNKNOWN topology = nullptr;
    if (NT_SUCCESS(status)) {
        PUNKNOWN miniport = nullptr;
        status = CreateMiniportTopology(&miniport);
        if (NT_SUCCESS(status)) {
            status = InstallSubdevice(device, irp, u"Topology", CLSID_PortTopology, miniport,
                                      adapter, &topology);
            miniport->Release();
        }
    }
    if (NT_SUCCESS(status))
        status =
            InstallWave(device, irp, u"Wave1", table, kAudioUnitSoftphone, 0, adapter, topology);
    if (NT_SUCCESS(status))
        status = InstallWave(device, irp, u"Wave2", table, kAudioUnitIvr, 1, adapter, topology);
    if (adapter != nullptr) adapter->Release();
    if (topology != nullptr) topology->Release();
    return status;
}

// The adapter's table that the trace uses belongs to the device this one
// was started on: once that goes (the adapter pulled out), the trace is
// silent until a device starts again, as the driver may stay loaded.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    // Read before the request is passed on, because the IRP may be completed and gone once the
    // port class has handled it.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE)
        VadSetTraceInterface(nullptr);
    return g_pcDispatchPnp(device, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device) {
    VadTrace("Add Device !!!\n");
    VadTrace("JXAudio: AddDevice()\n");
    VadTrace("%x %x\n", Low32(driver), Low32(physical_device));
    // StartDevice is not run here; the port class calls it when the device receives its start
    // request.
    return PcAddAdapterDevice(driver, physical_device, StartDevice, kMaxSubdevices, 0);
}

}  // namespace

// Tries up to 5 * 256 = 1280 paths and stops at the first that opens. BrennoUsb255 therefore comes
// before BrennoHDA0, and a device that exists but refuses the open is passed over.
bool FindHWDevice(PFILE_OBJECT* file, PDEVICE_OBJECT* device) {
    *file = nullptr;
    *device = nullptr;
    for (const char* name : kDeviceNames) {
        for (int unit = 0; unit <= 255; ++unit) {
            char narrow[64];
            std::snprintf(narrow, sizeof(narrow), "\\Device\\%s%d", name, unit);
            WCHAR wide[64];
            size_t i = 0;
            // The names are plain ASCII, so widening each char is enough. The longest path, such
            // as \Device\BrennoUsb255, has 20 characters and fits both buffers with its
            // terminator.
            for (; narrow[i] != 0; ++i) wide[i] = static_cast<WCHAR>(narrow[i]);
            wide[i] = 0;
            UNICODE_STRING path;
            // The string refers to the buffer without copying it, so wide must outlive the open
            // below.
            RtlInitUnicodeString(&path, wide);
            if (NT_SUCCESS(IoGetDeviceObjectPointer(&path, FILE_ALL_ACCESS, file, device))) {
                VadTrace("VoIPHW driver: pDeviceObject = %x,pFileObject = %x\n", Low32(*device),
                         Low32(*file));
                return true;
            }
        }
    }
    *file = nullptr;
    *device = nullptr;
    return false;
}

AudioStreamInterface* AcquireHWInterface(ULONG* id, PDEVICE_OBJECT device) {
    VadTrace("AcquireHWInterface()\n");
    if (g_binding == nullptr) {
        g_binding = static_cast<GenericBusPdoInterface*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(GenericBusPdoInterface), kBindingTag));
        if (g_binding == nullptr) return nullptr;
        RtlZeroMemory(g_binding, sizeof(*g_binding));
        g_binding->Size = kGenericBusPdoInterfaceSize;
    }
    VadTrace("AcquireHWInterface2()\n");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    const bool found = FindHWDevice(&file, &top);
    VadTrace("topOfStack  == %x\n", Low32(top));
    if (!found) {
        VadTrace("Failed to acquire VoIP HW driver device object\n");
        return nullptr;
    }
    VadTrace("AcquireHWInterface pDeviceObject = 0x%x\n", Low32(top));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr) {
        VadTrace(
            "IoBuildSynchronousFsdRequest Failed to build IRP_MJ_PNP irp for "
            "IRP_MN_QUERY_INTERFACE");
        ObDereferenceObject(file);
        return nullptr;
    }
    // A Plug and Play request has to start out as not supported, so that a stack in which no
    // driver handles the query reports failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    // The next stack location is the one the called driver will see as its current one.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    // The query's parameters as the Plug and Play layer lays them out: type,
    // size | version << 16, the record to fill, interface-specific data.
    stack->Parameters.Others.Argument1 = const_cast<GUID*>(&GUID_GenericBusPdoInterface);
    // For example, size 0x40 with version 1 would be packed as 0x10040.
    stack->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(
        kGenericBusPdoInterfaceSize | (kGenericBusPdoInterfaceVersion << 16)));
    stack->Parameters.Others.Argument3 = g_binding;
    stack->Parameters.Others.Argument4 = device;
    VadTrace("AcquireHWInterface: pDeviceObject = 0x%x\n", Low32(top));
    NTSTATUS status = IoCallDriver(top, irp);
    // The event and the status block are on this stack, so the function must not return while the
    // request is pending. The IRP is not touched after the call, as the I/O manager frees it on
    // completion.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    AudioStreamInterface* table = nullptr;
    if (!NT_SUCCESS(status)) {
        VadTrace("Failed to acquire GenericBusPdoInterface , status = %x\n",
                 static_cast<unsigned>(status));
    } else {
        // A driver may answer with success but no table. The result is then nullptr, and both *id
        // and the trace interface keep their earlier values.
        if (g_binding->pStateMachineInterface != nullptr) {
            table = g_binding->pStateMachineInterface;
            VadSetTraceInterface(table);
            *id = static_cast<ULONG>(g_binding->Id);
        }
        VadTrace("------------------------------------------------\n");
        VadTrace("pLowLayerInterface = %x\n", Low32(g_binding));
        VadTrace("pLowLayerInterface->Version = %x\n", g_binding->Version);
        VadTrace("pLowLayerInterface->Size = %x\n", g_binding->Size);
        VadTrace("pLowLayerInterface->pStateMachineInterface = %x\n",
                 Low32(g_binding->pStateMachineInterface));
        VadTrace("------------------------------------------------\n");
    }
    // This reference kept the device object in place during the query; every path after a
    // successful search has to drop it.
    ObDereferenceObject(file);
    return table;
}

NTSTATUS JxvadDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    VadTrace("JXAudio: Driver entry\n");
    NTSTATUS status = PcInitializeAdapterDriver(driver, registry_path, AddDevice);
    // The port class fills in the dispatch table first, so the hook goes in afterwards. Its
    // handler must be saved before the entry is replaced, or DispatchPnp would end up calling
    // itself.
    if (NT_SUCCESS(status)) {
        driver->DriverUnload = Unload;
        g_pcDispatchPnp = driver->MajorFunction[IRP_MJ_PNP];
        driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    }
    return status;
}

NTSTATUS JxvadInstall(PDRIVER_OBJECT* driver) {
    *driver = nullptr;
    NTSTATUS status =
        mirel::kernel::LoadDriver(u"\\Driver\\jxvad", JxvadDriverEntry, nullptr, driver);
    // Registration needs the loaded driver object, so it is skipped when loading fails.
    if (NT_SUCCESS(status))
        mirel::kernel::PnpRegisterDriver(kChildAudioHardwareId, *driver, GUID_DEVCLASS_MEDIA);
    return status;
}

// Accepts null, so cleanup can call it when nothing was installed. Unregistering comes first
// because removing the devices still runs the driver's code.
void JxvadUninstall(PDRIVER_OBJECT driver) {
    if (driver == nullptr) return;
    mirel::kernel::PnpUnregisterDriver(driver);
    mirel::kernel::UnloadDriver(driver);
}
