// The shared control device of the driver: \Device\BrennoUsbMon0, link
// JXUSBMON. A program that does not know which adapter it wants opens this
// one name: its device requests go to the first registered adapter's Control,
// a kernel client's modem connect to the first registered adapter that
// accepts it. Up to four adapters register (their workers call Register when
// they start and Unregister when they end); the device exists while at least
// one is registered.
//
// Requests: create and close, power and system control succeed; Plug and
// Play fails with STATUS_INSUFFICIENT_RESOURCES; IOCTL_DEVICE_REQUEST as on
// an adapter (device_request_entry.h), the returned byte count always the
// output length, STATUS_INVALID_PARAMETER in the header's Status when no
// adapter is registered; another device-control code succeeds with no data;
// internal: the modem connect (in-process pointers), other codes fail.
//
// The monitor lock (an auto-reset event used as a mutex) guards the monitor
// and its slots; a forwarded request holds it until the adapter's Control
// returned, so Unregister waits for it.
#pragma once

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/kit_pnp_device.h"

class BasicUsbDevice;

constexpr ULONG kMonitorSlots = 4;
constexpr const char16_t* kMonitorDeviceName = u"\\Device\\BrennoUsbMon0";
constexpr const char16_t* kMonitorLinkName = u"\\DosDevices\\JXUSBMON";

class MonitorDevice : public KPnpDevice, public SDPoolObject {
  public:
    using SDPoolObject::operator new;
    using SDPoolObject::operator delete;
    static void Register(BasicUsbDevice* adapter);
    static void Unregister(BasicUsbDevice* adapter);
    // The monitor device now (nullptr: none), for tests.
    static MonitorDevice* Current();

    // Made by the first Register.
    explicit MonitorDevice(PDRIVER_OBJECT driver);
    ~MonitorDevice() override;
    NTSTATUS Create(PIRP irp) override { return Complete(irp, STATUS_SUCCESS); }
    NTSTATUS Close(PIRP irp) override { return Complete(irp, STATUS_SUCCESS); }
    NTSTATUS SystemControl(PIRP irp) override { return Complete(irp, STATUS_SUCCESS); }
    NTSTATUS Power(PIRP irp) override;
    NTSTATUS Pnp(PIRP irp) override { return Complete(irp, STATUS_INSUFFICIENT_RESOURCES); }
    NTSTATUS DeviceControl(PIRP irp) override;
    NTSTATUS InternalDeviceControl(PIRP irp) override;

    BasicUsbDevice* Slot(ULONG i) const { return i < kMonitorSlots ? m_Slots[i] : nullptr; }

  private:
    static void Lock();
    static void Unlock();

    cTraceChannel m_Trace;
    BasicUsbDevice* m_Slots[kMonitorSlots] = {};
};
