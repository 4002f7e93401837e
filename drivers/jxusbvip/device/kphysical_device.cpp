/*
 * Answers the requests sent to a child device, either at once or by handing them to the bus, which
 * asks the adapter's stack and completes them later. The removed flag decides what REMOVE means:
 * while it is clear the child is only reset, and once DestroySelf or Detach has set it, REMOVE
 * ends in deletion. The bus pointer may be null after that, so the handlers test it before
 * forwarding. A wait-wake request is the one kept pending here, shared between OnWaitWake and its
 * cancel routine under a spin lock.
 */
#include "drivers/jxusbvip/device/kphysical_device.h"

#include "drivers/jxusbvip/device/kbus.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kBusTag = PoolTag("JxBs");

}  // namespace

KPhysicalDevice::KPhysicalDevice(PDRIVER_OBJECT driver, KBus* bus, PCWSTR name, ULONG type,
                                 PCWSTR link)
    : KPnpDevice(driver, nullptr, name, type, link, 0, DO_BUFFERED_IO),
      m_pBus(bus),
      m_Trace("KPhysicalDevice") {
    // Self-linked while on no list; the back pointer lets the bus get from a list entry to the
    // child.
    InitializeListHead(&m_BusLink.entry);
    m_BusLink.child = this;
    KeInitializeSpinLock(&m_WaitWakeLock);
}

// RemoveChild takes the bus mutex, so the child must not be deleted by a thread holding it. A
// child the bus has already taken off is not found there, and the count stays right.
KPhysicalDevice::~KPhysicalDevice() {
    // Deleted while listed (the driver unloading): the bus forgets it.
    if (m_pBus != nullptr) m_pBus->RemoveChild(this);
}

// ---- Plug and Play ------------------------------------------------------------

NTSTATUS KPhysicalDevice::Pnp(PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    TRACE_CH(m_Trace, 1, "KPhysicalDevice::Pnp( %x ), minor - %x",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(irp) & 0xFFFFFFFFu),
             static_cast<unsigned>(minor));
    switch (minor) {
        case IRP_MN_REMOVE_DEVICE: {
            // OnRemoveDevice completes the request in both branches, so irp is not used after it;
            // only the saved status is returned.
            if (m_bRemoved == 0) {
                // Still on the bus: the child stays and may start again.
                const NTSTATUS s = OnRemoveDevice(irp);
                m_State = State::NeverStarted;
                return s;
            }
            const NTSTATUS s = OnRemoveDevice(irp);
            // Nothing of the object may be touched after this, which is why the status sits in a
            // local variable.
            if (m_bDeleteOnRemove) delete this;
            return s;
        }
        case IRP_MN_SURPRISE_REMOVAL:
            m_State = State::SurpriseRemoved;
            return OnRemoveDevice(irp);
        case IRP_MN_START_DEVICE:
            m_State = State::Started;
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_STOP_DEVICE:
            m_State = State::Stopped;
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            return OnQueryDeviceRelations(irp);
        case IRP_MN_QUERY_INTERFACE:
            return OnQueryInterface(irp);
        case IRP_MN_QUERY_CAPABILITIES:
            return OnQueryCapabilities(irp);
        case IRP_MN_READ_CONFIG:
        case IRP_MN_WRITE_CONFIG:
        case IRP_MN_EJECT:
        case IRP_MN_SET_LOCK:
            // Without a bus there is no stack to ask, so these requests fail, just as they do when
            // the adapter's stack does not support them (the true argument).
            if (m_pBus == nullptr) return Complete(irp, STATUS_UNSUCCESSFUL);
            return m_pBus->ForwardToParent(irp, this, true);
        case IRP_MN_QUERY_ID:
            return OnQueryId(irp);
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            // Here an unanswered query is no failure: with or without a bus, the status already in
            // the request is kept.
            if (m_pBus == nullptr) return Complete(irp, irp->IoStatus.Status);
            return m_pBus->ForwardToParent(irp, this, false);
        case IRP_MN_QUERY_BUS_INFORMATION:
            return OnQueryBusInformation(irp);
        case IRP_MN_QUERY_DEVICE_TEXT:
            return OnQueryDeviceText(irp);
        case IRP_MN_DEVICE_USAGE_NOTIFICATION:
            return OnDeviceUsageNotification(irp);
        default:
            return DefaultPnp(irp);
    }
}

NTSTATUS KPhysicalDevice::OnRemoveDevice(PIRP irp) {
    TRACE_CH(m_Trace, 1, "KPhysicalDevice::OnRemoveDevice( %x )",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(irp) & 0xFFFFFFFFu));
    // Clearing the bus pointer keeps the destructor from calling RemoveChild a second time. The
    // deletion itself is left to Pnp, after the request is completed.
    if (m_bRemoved != 0) {
        if (m_pBus != nullptr) m_pBus->RemoveChild(this);
        m_pBus = nullptr;
        m_bDeleteOnRemove = true;
    }
    return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}

NTSTATUS KPhysicalDevice::OnQueryDeviceRelations(PIRP irp) {
    const auto type =
        static_cast<DEVICE_RELATION_TYPE>(PnpParameters::Arg(IoGetCurrentIrpStackLocation(irp), 0));
    TRACE_CH(m_Trace, 1, "KPhysicalDevice::OnQueryDeviceRelations(DeviceRelationType - %x)",
             static_cast<unsigned>(type));
    // Only the target relation concerns the child itself, answered with a list of one: its own
    // device object. Other types keep their status.
    if (type != TargetDeviceRelation) return Complete(irp, irp->IoStatus.Status);
    auto* list = static_cast<DEVICE_RELATIONS*>(
        ExAllocatePoolWithTag(PagedPool, DeviceRelationsSize(1), kBusTag));
    if (list == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    list->Count = 1;
    list->Objects[0] = DeviceObject();
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
}

NTSTATUS KPhysicalDevice::OnQueryCapabilities(PIRP irp) {
    if (m_pBus == nullptr) return Complete(irp, irp->IoStatus.Status);
    return m_pBus->ForwardToParent(irp, this, false);
}

NTSTATUS KPhysicalDevice::OnQueryBusInformation(PIRP irp) {
    if (m_pBus == nullptr) return Complete(irp, STATUS_UNSUCCESSFUL);
    return m_pBus->ForwardToParent(irp, this, true);
}

NTSTATUS KPhysicalDevice::OnDeviceUsageNotification(PIRP irp) {
    if (m_pBus == nullptr) return Complete(irp, STATUS_UNSUCCESSFUL);
    return m_pBus->ForwardToParent(irp, this, true);
}

// ---- Power ------------------------------------------------------------------

NTSTATUS KPhysicalDevice::Power(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_WAIT_WAKE:
            return OnWaitWake(irp);
        case IRP_MN_SET_POWER:
            return OnSetPower(irp);
        case IRP_MN_QUERY_POWER:
            return OnQueryPower(irp);
        default:
            return DefaultPower(irp);
    }
}

NTSTATUS KPhysicalDevice::DefaultPower(PIRP irp) {
    PoStartNextPowerIrp(irp);
    return Complete(irp, irp->IoStatus.Status);
}

NTSTATUS KPhysicalDevice::OnWaitWake(PIRP irp) {
    // Marked pending before the cancel routine is set, because from then on a cancel on another
    // processor may complete the request.
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&m_WaitWakeLock, &old);
    m_WaitWakeIrp = irp;
    IoSetCancelRoutine(irp, WaitWakeIrpCancel);
    // A non-null result means the cancel routine was taken back before it ran, so this path
    // completes the request. Null means the routine has started and completes it instead, once it
    // gets the lock held here; either way it is completed once.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was in place: ends here.
        m_WaitWakeIrp = nullptr;
        KeReleaseSpinLock(&m_WaitWakeLock, old);
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_CANCELLED);
    }
    KeReleaseSpinLock(&m_WaitWakeLock, old);
    return STATUS_PENDING;
}

void KPhysicalDevice::WaitWakeIrpCancel(PDEVICE_OBJECT device, PIRP irp) {
    // The I/O manager calls a cancel routine with the global cancel lock held. Releasing it first
    // avoids holding it while waiting for the wait-wake lock, which OnWaitWake holds as it sets
    // the routine.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<KPhysicalDevice*>(KPnpDevice::Of(device));
    KIRQL old;
    KeAcquireSpinLock(&self->m_WaitWakeLock, &old);
    if (self->m_WaitWakeIrp == irp) self->m_WaitWakeIrp = nullptr;
    KeReleaseSpinLock(&self->m_WaitWakeLock, old);
    PoStartNextPowerIrp(irp);
    self->Complete(irp, STATUS_CANCELLED);
}

// Only device power states are recorded; a system power request just succeeds and leaves
// m_PowerState alone.
NTSTATUS KPhysicalDevice::OnSetPower(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (PowerType(stack) == DevicePowerState) {
        m_PowerState = PowerStateOf(stack).DeviceState;
        if (m_pBus != nullptr) {
            // PowerChild completes the request without going through the child's Complete, so the
            // count of outstanding requests is lowered here by hand.
            const NTSTATUS s = m_pBus->PowerChild(irp);
            DecrementOutstandingRequestCount();
            return s;
        }
    }
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS KPhysicalDevice::OnQueryPower(PIRP irp) {
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_SUCCESS);
}

// ---- Lifetime ---------------------------------------------------------------

void KPhysicalDevice::DestroySelf(bool fromBus) {
    TRACE_CH(m_Trace, 1, "KPhysicalDevice::DestroySelf(bFromBus = %x)", fromBus ? 1u : 0u);
    m_bRemoved = 1;
    // Called before the delete, while a derived class's override can still run on the whole
    // object. The bus pointer is still set at this point, unlike in Detach.
    OnParentGone();
    if (fromBus) {
        delete this;
        return;
    }
    m_pBus = nullptr;
}

// Does not delete: Plug and Play still has a REMOVE to send, and the flag set here makes Pnp
// delete the child then. The bus has already taken it off the list, so forgetting the bus loses
// nothing.
void KPhysicalDevice::Detach() {
    m_pBus = nullptr;
    m_bRemoved = 1;
    OnParentGone();
}
