/*
 * Answers the Plug and Play queries for one child device: its capabilities, ids, bus information
 * and description. Each handler ends the request through Complete, and a string or structure goes
 * back as a fresh paged-pool block that the PnP manager frees. The child's index ties the answers
 * together, serving as address, UI number and instance id.
 */
#include "drivers/jxusbvip/device/vpdo.h"

#include <cstdio>
#include <cstring>

#include "drivers/jxusbvip/hwcard/audio_stream_interface.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kBusTag = PoolTag("JxBs");

}  // namespace

VPdo::VPdo(PDRIVER_OBJECT driver, KPnpDevice* parent, const DEVICE_CAPABILITIES* parentCaps,
           KBus* bus, ULONG index, PCWSTR name, ULONG type, PCWSTR link)
    : KPhysicalDevice(driver, bus, name, type, link),
      m_pParent(parent),
      m_pParentCaps(parentCaps),
      m_Index(index) {
    // Tells the power manager to send power requests at passive level, where paged code and data
    // may be touched.
    if (DeviceObject() != nullptr) DeviceObject()->Flags |= DO_POWER_PAGABLE;
}

VPdo::~VPdo() {
    // Queries hand out copies, so no requester still points into this buffer when it goes.
    SDFreeMemory(m_HardwareIds);
}

NTSTATUS VPdo::OnQueryCapabilities(PIRP irp) {
    TRACE_CH(m_Trace, 1, "VPdo::OnQueryCapabilities()");
    auto* caps = static_cast<DEVICE_CAPABILITIES*>(
        IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    // A structure of another version or a smaller size is left untouched, yet the request still
    // succeeds.
    if (caps != nullptr && caps->Version == 1 && caps->Size >= sizeof(DEVICE_CAPABILITIES)) {
        // Without parent capabilities the states already in the request stay and pass through the
        // same mapping below.
        if (m_pParentCaps != nullptr)
            for (int s = PowerSystemUnspecified; s <= PowerSystemShutdown; ++s)
                caps->DeviceState[s] = m_pParentCaps->DeviceState[s];
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        const struct {
            int system;
            DEVICE_POWER_STATE device;
        } map[] = {{PowerSystemSleeping1, PowerDeviceD1},
                   {PowerSystemSleeping2, PowerDeviceD3},
                   {PowerSystemSleeping3, PowerDeviceD3}};
        // A sleep state other than D0 is replaced outright: D2 copied for S3 becomes D3, while D0
        // stays D0. Hibernate and shutdown keep what they had.
        for (const auto& m : map)
            if (caps->DeviceState[m.system] != PowerDeviceD0)
                caps->DeviceState[m.system] = m.device;
        caps->LockSupported = 0;
        caps->EjectSupported = 0;
        caps->Removable = 1;
        caps->DockDevice = 0;
        // Zero makes the PnP manager add a parent-specific prefix to the instance id, so the index
        // need only be unique under one parent.
        caps->UniqueID = 0;
        caps->SilentInstall = 0;
        caps->RawDeviceOK = 0;
        caps->SurpriseRemovalOK = 1;
        caps->Address = m_Index;
        caps->UINumber = m_Index;
        caps->DeviceWake = PowerDeviceD1;
        caps->D1Latency = 0;
        caps->D2Latency = 0;
        caps->D3Latency = 0;
    }
    return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}

NTSTATUS VPdo::OnQueryId(PIRP irp) {
    const auto type =
        static_cast<BUS_QUERY_ID_TYPE>(PnpParameters::Arg(IoGetCurrentIrpStackLocation(irp), 0));
    // Both queries receive the whole MULTI_SZ; a reader of the single device id stops at the first
    // terminator and so sees the first hardware id.
    if (type == BusQueryDeviceID || type == BusQueryHardwareIDs) {
        if (m_HardwareIds == nullptr) return Complete(irp, irp->IoStatus.Status);
        auto* copy =
            static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, m_HardwareIdsLength, kBusTag));
        if (copy == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        std::memcpy(copy, m_HardwareIds, m_HardwareIdsLength);
        return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
    }
    if (type == BusQueryInstanceID) {
        constexpr ULONG kChars = 12 / sizeof(WCHAR);
        auto* text = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, 12, kBusTag));
        if (text == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        char digits[kChars + 1] = {};
        // The remainder keeps the number to five digits, which with the terminator fill the six
        // characters: index 3 gives "03", 12345 gives "12345".
        std::snprintf(digits, sizeof digits, "%02u", static_cast<unsigned>(m_Index % 100000));
        ULONG i = 0;
        for (; i + 1 < kChars && digits[i] != 0; ++i) text[i] = static_cast<WCHAR>(digits[i]);
        text[i] = 0;
        return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
    }
    return Complete(irp, irp->IoStatus.Status);
}

NTSTATUS VPdo::OnQueryBusInformation(PIRP irp) {
    auto* info = static_cast<PNP_BUS_INFORMATION*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kBusTag));
    if (info == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    info->BusTypeGuid = GUID_GenericBusPdoInterface;
    info->LegacyBusType = PNPBus;
    info->BusNumber = 0;
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
}

NTSTATUS VPdo::QueryDeviceText(PIRP irp, const char16_t* text) {
    TRACE_CH(m_Trace, 1, "VPdo::QueryDeviceText()");
    const auto type =
        static_cast<DEVICE_TEXT_TYPE>(PnpParameters::Arg(IoGetCurrentIrpStackLocation(irp), 0));
    if (type == DeviceTextLocationInformation) return Complete(irp, STATUS_SUCCESS, 0);
    if (type != DeviceTextDescription) return Complete(irp, irp->IoStatus.Status);
    // Information already holds a text pointer here, so it is passed on instead of being
    // overwritten and lost.
    if (irp->IoStatus.Information != 0)
        return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    // The text must be non-null and terminated. The count leaves out the terminator, hence n + 1
    // in the copy: ten characters write 22 bytes of a 46-byte block.
    size_t n = 0;
    while (text[n] != 0) ++n;
    auto* copy = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, 2 * (5 + n) + 16, kBusTag));
    if (copy == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(copy, text, (n + 1) * sizeof(WCHAR));
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
}
