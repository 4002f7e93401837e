// A child device on the adapter's bus (KBus): a Plug and Play device without
// hardware and without a device below it, which completes every request
// itself. Start, stop and their queries succeed; REMOVE of a child still on
// the bus only resets it (it stays and may be started again); once the bus
// has let it go (the adapter removed or surprise-removed) REMOVE deletes it.
// A wait-wake request stays pending until it is cancelled. Requests the
// child cannot answer itself go to the adapter's stack.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/kit_pnp_device.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/spin_lock.h"

class KBus;

class KPhysicalDevice : public KPnpDevice, public SDPoolObject {
  public:
    // A device object of driver (characteristics 0, buffered I/O).
    KPhysicalDevice(PDRIVER_OBJECT driver, KBus* bus, PCWSTR name, ULONG type, PCWSTR link);
    ~KPhysicalDevice() override;
    using SDPoolObject::operator new;
    using SDPoolObject::operator delete;

    NTSTATUS Create(PIRP irp) override { return Complete(irp, STATUS_SUCCESS); }
    NTSTATUS Close(PIRP irp) override { return Complete(irp, STATUS_SUCCESS); }
    NTSTATUS DeviceControl(PIRP irp) override { return Complete(irp, STATUS_SUCCESS); }
    NTSTATUS InternalDeviceControl(PIRP irp) override { return Complete(irp, STATUS_SUCCESS); }
    NTSTATUS SystemControl(PIRP irp) override { return Complete(irp, irp->IoStatus.Status); }
    NTSTATUS Pnp(PIRP irp) override;
    NTSTATUS Power(PIRP irp) override;

    // ---- Plug and Play handlers (each completes the request) ----
    NTSTATUS OnRemoveDevice(PIRP irp) override;
    NTSTATUS OnQueryDeviceRelations(PIRP irp) override;
    NTSTATUS OnQueryInterface(PIRP irp) override { return Complete(irp, irp->IoStatus.Status); }
    NTSTATUS OnQueryCapabilities(PIRP irp) override;
    virtual NTSTATUS OnQueryId(PIRP irp) { return Complete(irp, irp->IoStatus.Status); }
    virtual NTSTATUS OnQueryDeviceText(PIRP irp) { return Complete(irp, irp->IoStatus.Status); }
    virtual NTSTATUS OnQueryBusInformation(PIRP irp);
    virtual NTSTATUS OnDeviceUsageNotification(PIRP irp);
    NTSTATUS DefaultPnp(PIRP irp) override { return Complete(irp, irp->IoStatus.Status); }

    // ---- Power handlers ----
    NTSTATUS OnWaitWake(PIRP irp) override;
    NTSTATUS OnSetPower(PIRP irp) override;
    NTSTATUS OnQueryPower(PIRP irp) override;
    NTSTATUS DefaultPower(PIRP irp) override;

    // Sets the removed flag; from the bus: deletes the child at once,
    // otherwise only forgets the bus.
    void DestroySelf(bool fromBus);
    // The bus let the child go (RemoveParent): removed, no bus.
    void Detach();
    // The adapter is gone: no parent any more.
    virtual void OnParentGone() {}

    bool Removed() const { return m_bRemoved != 0; }
    bool Started() const { return m_State == State::Started; }
    PIRP PendingWaitWake() const { return m_WaitWakeIrp; }
    DEVICE_POWER_STATE PowerState() const { return m_PowerState; }

    // The child's place in the bus's list.
    struct BusLink {
        LIST_ENTRY entry;
        KPhysicalDevice* child;
    } m_BusLink;
    KBus* m_pBus;
    cTraceChannel m_Trace;

  private:
    enum class State { NeverStarted, Started, Stopped, SurpriseRemoved };
    static void WaitWakeIrpCancel(PDEVICE_OBJECT device, PIRP irp);

    std::atomic<UCHAR> m_bRemoved{0};
    State m_State = State::NeverStarted;
    bool m_bDeleteOnRemove = false;
    KSPIN_LOCK m_WaitWakeLock;
    PIRP m_WaitWakeIrp = nullptr;
    DEVICE_POWER_STATE m_PowerState = PowerDeviceD0;
};
