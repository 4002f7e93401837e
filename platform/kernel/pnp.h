// Plug and Play and power: the device tree, the PnP requests, device
// properties, the device's registry keys, device interfaces and power IRPs.
//
// The PnP manager runs its work on its own thread, one operation at a time.
// A bus driver reports its children by answering IRP_MN_QUERY_DEVICE_RELATIONS
// (BusRelations) after IoInvalidateDeviceRelations; each new child is asked
// for its ids (QUERY_ID), capabilities and text, the function driver
// registered for its hardware id gets AddDevice, and the stack is started
// (then asked for its capabilities again, and for its own bus relations). A child that is no longer
// reported gets SURPRISE_REMOVAL (when it was started) and then REMOVE, its own children first.
// Requests go to the top of a device's stack.
#pragma once

#include <cstdint>

#include "platform/kernel/device.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/ntdef.h"

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using LPCGUID = const GUID*;
using REFGUID = const GUID&;
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return a == b;
}

// ---- PnP minor functions ----
constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
constexpr UCHAR IRP_MN_EJECT = 0x11;
constexpr UCHAR IRP_MN_SET_LOCK = 0x12;
constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// Start, stop and removal with their queries and cancels: what a device
// without hardware of its own answers with success.
inline bool PnpIsStateChange(UCHAR minor) {
    return minor <= IRP_MN_CANCEL_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL;
}

// ---- Power minor functions ----
constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

enum DEVICE_RELATION_TYPE {
    BusRelations = 0,
    EjectionRelations = 1,
    PowerRelations = 2,
    RemovalRelations = 3,
    TargetDeviceRelation = 4
};

struct DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
};
// Allocate with ExAllocatePoolWithTag; the PnP manager frees it.
constexpr size_t DeviceRelationsSize(ULONG count) {
    return sizeof(DEVICE_RELATIONS) + (count ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
}

// The answer to IRP_MN_QUERY_BUS_INFORMATION (pool-allocated, in
// IoStatus.Information).
constexpr ULONG PNPBus = 15;
struct PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    ULONG LegacyBusType;
    ULONG BusNumber;
};
static_assert(sizeof(PNP_BUS_INFORMATION) == 24);

enum BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3
};
enum DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 };

enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
};
enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
enum POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6
};

struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

// An interface handed out by IRP_MN_QUERY_INTERFACE.
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    void (*InterfaceReference)(PVOID context);
    void (*InterfaceDereference)(PVOID context);
};

// Parameters of the PnP and power requests, kept in the stack location's
// Others arguments:
//   QUERY_DEVICE_RELATIONS  Argument1 = DEVICE_RELATION_TYPE
//   QUERY_INTERFACE         Argument1 = LPCGUID, Argument2 = (size | version << 16),
//                           Argument3 = INTERFACE*, Argument4 = interface-specific data
//   QUERY_CAPABILITIES      Argument1 = DEVICE_CAPABILITIES*
//   QUERY_ID                Argument1 = BUS_QUERY_ID_TYPE
//   QUERY_DEVICE_TEXT       Argument1 = DEVICE_TEXT_TYPE
//   READ_CONFIG             Argument1 = buffer, Argument2 = offset, Argument3 = length
//   SET_POWER, QUERY_POWER  Argument1 = POWER_STATE_TYPE, Argument2 = POWER_STATE,
//                           Argument3 = POWER_ACTION
//   WAIT_WAKE               Argument1 = SYSTEM_POWER_STATE
// Answers that are texts (ids, descriptions) are pool-allocated wide strings
// in IoStatus.Information; the manager frees them. Hardware ids are a
// multi-string.
struct PnpParameters {
    static ULONG_PTR Arg(PIO_STACK_LOCATION s, int i) {
        PVOID a[4] = {s->Parameters.Others.Argument1, s->Parameters.Others.Argument2,
                      s->Parameters.Others.Argument3, s->Parameters.Others.Argument4};
        return reinterpret_cast<ULONG_PTR>(a[i]);
    }
};

inline POWER_STATE_TYPE PowerType(PIO_STACK_LOCATION s) {
    return static_cast<POWER_STATE_TYPE>(PnpParameters::Arg(s, 0));
}
inline POWER_STATE PowerStateOf(PIO_STACK_LOCATION s) {
    POWER_STATE p;
    p.SystemState = static_cast<SYSTEM_POWER_STATE>(PnpParameters::Arg(s, 1));
    return p;
}

// ---- Calls drivers make ----
void IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type);

enum DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyDriverKeyName = 10,
};
// Length in bytes; STATUS_BUFFER_TOO_SMALL with *result_length when short.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG length,
                             PVOID buffer, PULONG result_length);

constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
// The driver key is ...\Control\Class\<driver key name>; the device key is
// ...\Enum\<instance path>\Device Parameters. Both are created when missing.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT pdo, ULONG key_type, ACCESS_MASK access,
                                 PHANDLE key);

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, LPCGUID guid, PUNICODE_STRING reference,
                                   PUNICODE_STRING symbolic_link);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolic_link, BOOLEAN enable);
// The symbolic links of the interfaces of class guid registered for pdo (for
// every device when pdo is null), in the order they were registered: only
// the enabled ones unless flags holds DEVICE_INTERFACE_INCLUDE_NONACTIVE. A
// pool-allocated multi-string in *list (a lone terminating zero when there is
// none), which the caller frees with ExFreePool. A registration lives on
// after its device is removed, as in the registry, and belongs to the device
// that registers the same link again.
constexpr ULONG DEVICE_INTERFACE_INCLUDE_NONACTIVE = 0x00000001;
NTSTATUS IoGetDeviceInterfaces(LPCGUID guid, PDEVICE_OBJECT pdo, ULONG flags, PWSTR* list);

using PREQUEST_POWER_COMPLETE = void (*)(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                                         PVOID context, PIO_STATUS_BLOCK io_status);
// Sends a power IRP to the top of pdo's stack; completion is called with the
// result and the IRP is then freed. For WAIT_WAKE, *irp receives the IRP
// (which stays pending until the bus completes it or it is cancelled).
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);
void PoStartNextPowerIrp(PIRP irp);
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp);
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);

// A request with major function major (IRP_MJ_PNP for a driver's own
// query) for device, completed into io_status_block and event as
// IoBuildDeviceIoControlRequest's are. PASSIVE_LEVEL; nullptr when memory
// is short.
PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER starting_offset, PKEVENT event,
                                  PIO_STATUS_BLOCK io_status_block);

namespace mirel::kernel {

// A function driver for devices whose hardware ids contain hardware_id;
// its DriverExtension->AddDevice is called for each. class_guid names the
// setup class under which driver keys are numbered (0000, 0001, ...).
void PnpRegisterDriver(PCWSTR hardware_id, PDRIVER_OBJECT driver, const GUID& class_guid);
void PnpUnregisterDriver(PDRIVER_OBJECT driver);
// A device with no parent (a host controller); started and enumerated.
NTSTATUS PnpAddRootDevice(PDEVICE_OBJECT pdo);
// Removes a root device and everything below it (QUERY_REMOVE is not asked).
void PnpRemoveRootDevice(PDEVICE_OBJECT pdo);

// Operations a user or a test asks for; each waits for its end.
NTSTATUS PnpStopDevice(PDEVICE_OBJECT pdo);    // QUERY_STOP, then STOP
NTSTATUS PnpStartDevice(PDEVICE_OBJECT pdo);   // START after a stop
NTSTATUS PnpRemoveDevice(PDEVICE_OBJECT pdo);  // QUERY_REMOVE, then REMOVE
// Sends IRP_MN_QUERY_INTERFACE to the top of pdo's stack.
NTSTATUS PnpQueryInterface(PDEVICE_OBJECT pdo, const GUID& type, USHORT size, USHORT version,
                           INTERFACE* out, PVOID specific);
// Waits until the PnP thread has nothing left to do.
void PnpWaitIdle();

// Takes down every device stack that holds a device of driver, as a removal
// does (REMOVE, children first; nothing asked before), and waits for the PnP
// thread to be idle: what the system does before a driver's unload routine
// runs (UnloadDriver calls it). A device its bus still reports comes back at
// the bus's next enumeration.
void PnpRemoveStacksOf(PDRIVER_OBJECT driver);

// System power: QUERY_POWER to every started stack (FALSE when one refuses),
// and SET_POWER (children first when leaving S0, parents first to S0).
NTSTATUS PnpQuerySystemPower(SYSTEM_POWER_STATE state);
NTSTATUS PnpSetSystemPower(SYSTEM_POWER_STATE state);
SYSTEM_POWER_STATE PnpSystemPower();

// The started state of pdo's stack, and its driver key name (for tests).
bool PnpIsStarted(PDEVICE_OBJECT pdo);
bool PnpExists(PDEVICE_OBJECT pdo);

}  // namespace mirel::kernel
