// A virtual child of the adapter: a bus child with hardware ids, a device
// text, capabilities taken from the adapter's and its own bus information.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/device/kphysical_device.h"

class VPdo : public KPhysicalDevice {
  public:
    // parentCaps: the adapter's capabilities as last reported (read at each
    // query; may be nullptr).
    VPdo(PDRIVER_OBJECT driver, KPnpDevice* parent, const DEVICE_CAPABILITIES* parentCaps,
         KBus* bus, ULONG index, PCWSTR name, ULONG type, PCWSTR link);
    ~VPdo() override;

    NTSTATUS OnQueryCapabilities(PIRP irp) override;
    NTSTATUS OnQueryId(PIRP irp) override;
    NTSTATUS OnQueryBusInformation(PIRP irp) override;
    NTSTATUS OnDeviceUsageNotification(PIRP irp) override {
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    void OnParentGone() override {
        m_pParent = nullptr;
        m_pParentCaps = nullptr;
    }
    // The text query: text for the description (a text already in the
    // request is kept), nothing for the location, other types unchanged.
    NTSTATUS QueryDeviceText(PIRP irp, const char16_t* text);

    KPnpDevice* Parent() const { return m_pParent; }
    ULONG Index() const { return m_Index; }

  protected:
    KPnpDevice* m_pParent;
    const DEVICE_CAPABILITIES* m_pParentCaps;
    WCHAR* m_HardwareIds = nullptr;  // MULTI_SZ, owned
    ULONG m_HardwareIdsLength = 0;   // bytes
    std::atomic<LONG> m_InterfaceReferences{0};
    ULONG m_Index;
};
