/*
 * Brings the driver up, makes a device for each adapter reported and takes everything down again.
 * DriverEntry sets up the agent link, the trace hook and the main pool before it fixes the OS
 * flags, of which AddDevice later reads g_bWin98. Unload goes the other way: the devices first,
 * then the pool, and the agent link last, after the final trace line.
 */
#include "drivers/jxusbvip/device/usb_driver.h"

#include <cstring>
#include <new>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/device_key.h"
#include "drivers/jxusbvip/device/driver_services.h"
#include "drivers/jxusbvip/hwcard/rec_agent_link.h"
#include "platform/kernel/device.h"
#include "platform/kernel/kit_registry_key.h"

BOOLEAN g_bWinMe = FALSE;
BOOLEAN g_bWhistler = FALSE;

NTSTATUS UsbDriver::DriverEntry(PUNICODE_STRING) {
    m_Unit = 0;
    KRegistryKey servicesClass(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class");
    KRegistryKey controlClass(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class");
    RecAgentConnect();
    SetTraceHook(RecAgentTraceHook, 0);
    if (!SDAllocMainPool()) {
        SDPrint("FATAL ERROR: HW driver cannot allocate Main Pool!\n");
        // Nothing of the driver stays behind a failed entry.
        SetTraceHook(nullptr, 0);
        RecAgentDisconnect();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SDPrintMemoryInfo("HDDriver (DriverEntry)");

    // Cleared first because not every path below writes both flags, and a later entry must not
    // inherit the answer of an earlier one.
    g_bWinMe = FALSE;
    g_bWhistler = FALSE;
    // Services\Class alone means the Windows 98 family; with Control\Class present, or with
    // neither key, the NT branch runs.
    if (servicesClass.IsValid() && !controlClass.IsValid()) {
        DetectWin98Version();
    } else {
        GetDebugDeviceCallback();
        g_bWin98 = FALSE;
        // The level is cached, so the cache is dropped to have the next call determine it again.
        ResetWdmVersionLevel();
        const ULONG level = GetWdmVersionLevel();
        if (level == kWdmLevelWin2000) {
            TRACE_CH(g_DriverChannel, 0, "Detected Windows NT");
        } else if (level == kWdmLevelXp) {
            TRACE_CH(g_DriverChannel, 0, "Detected Windows Whistler");
            g_bWhistler = TRUE;
        } else {
            TRACE_CH(g_DriverChannel, 0, "ERROR: OS detect failed. Force Whistler...");
            g_bWhistler = TRUE;
        }
        // The status is not looked at: driver entry succeeds even when the service does not load.
        LoadDriverService("JXWDMSUP");
    }
    return STATUS_SUCCESS;
}

// Sets g_bWin98 whatever the registry holds; the version text decides only g_bWinMe.
void UsbDriver::DetectWin98Version() {
    KRegistryKey version(u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion");
    char16_t text[128] = {};  // 256 bytes; at most 128 asked for
    ULONG type = 0;
    // Counted in bytes, so 64 characters at most; both arrays are larger and zeroed, which keeps
    // the text terminated.
    ULONG length = 128;
    const NTSTATUS status = version.IsValid()
                                ? version.QueryValue(u"VersionNumber", &type, text, &length)
                                : version.LastError();
    if (NT_SUCCESS(status) && type == REG_SZ && length >= sizeof(char16_t) && text[0] != 0) {
        char narrow[129] = {};
        for (ULONG i = 0; i < length / sizeof(char16_t) && text[i] != 0; ++i)
            narrow[i] = static_cast<char>(text[i] & 0xFF);
        TRACE_CH(g_DriverChannel, 0, "Detected Win98 (%s)", narrow);
        const char* dot = std::strchr(narrow, '.');
        // The character after the first dot decides: 4.90.3000 gives '9' and TRUE, 4.10.2222 gives
        // '1' and FALSE, and a text without a dot gives FALSE.
        g_bWinMe = dot != nullptr && dot[1] == '9' ? TRUE : FALSE;
    } else if (!NT_SUCCESS(status)) {
        TRACE_CH(g_DriverChannel, 0, "Can not obtain version info, status %lX",
                 static_cast<unsigned long>(static_cast<ULONG>(status)));
    }
    g_bWin98 = TRUE;
}

NTSTATUS UsbDriver::AddDevice(PDEVICE_OBJECT physical_device) {
    auto* device = new BasicUsbDevice(DriverObject(), physical_device, m_Unit, m_Create);
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = device->DeviceObject() != nullptr ? device->ConstructorStatus()
                                                              : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        delete device;
    } else {
        // Made whole: it may be opened from now on.
        device->DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
        // Counted only on success, so the unit number of a failed device goes to the next one.
        ++m_Unit;
    }
    if (!g_bWin98) {
        DeviceKey key(physical_device);
        g_bDebugSpacePrints = (key.ReadDword("DebugSpacePrints", 0) & 1) != 0 ? TRUE : FALSE;
    }
    return status;
}

void UsbDriver::Unload() {
    TRACE_CH(g_DriverChannel, 1, "Unload =>");
    // The devices' members live in the pool: delete the devices before the
    // pool goes.
    // (An adapter deletes its child with it: the walk starts again after
    // each deletion.)
    for (;;) {
        // The outer loop can end only because each deletion takes its object off this list;
        // objects that are no KPnpDevice are passed over.
        PDEVICE_OBJECT d = DriverObject()->DeviceObject;
        while (d != nullptr && KPnpDevice::Of(d) == nullptr) d = d->NextDevice;
        if (d == nullptr) break;
        TRACE_CH(g_DriverChannel, 0, "Deleting device %lX",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d) & 0xFFFFFFFFu));
        delete KPnpDevice::Of(d);
    }
    // Reported after the devices are gone and before the pool is freed, so blocks still in use
    // here were left unfreed.
    SDPrintMemoryInfo("HWDriver (Unload)");
    if (SDCountUnfreedBlocks() != 0) SDReportUnfreedBlocks();
    SDFreeMainPool();
    TRACE_CH(g_DriverChannel, 0, "Unload <=");
    RecAgentDisconnect();
}

extern "C" NTSTATUS JXWDMSUP_LoadDriver(PUNICODE_STRING service) {
    return ZwLoadDriver(service);
}

extern "C" NTSTATUS JXWDMSUP_UnloadDriver(PUNICODE_STRING service) {
    return ZwUnloadDriver(service);
}
