// The adapter device's small bus: the list of its child devices (bus
// children without hardware, KPhysicalDevice), the answer to the adapter's
// bus-relations query, the forwarding of a child's request to the adapter's
// stack, and the children's removal with the adapter.
//
// The list and the count change only under the bus mutex (PASSIVE_LEVEL),
// the list's own spin lock held around each list operation. The relations
// list put into a request holds the children's device objects without extra
// references (the kernel layer's Plug and Play manager takes none).
#pragma once

#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/kit_pnp_device.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/spin_lock.h"

class KPhysicalDevice;

class KBus {
  public:
    // owner: the adapter device (its stack receives forwarded requests).
    KBus(KPnpDevice* owner, cTraceChannel& trace);
    ~KBus() = default;
    KBus(const KBus&) = delete;
    KBus& operator=(const KBus&) = delete;

    // IRP_MN_QUERY_DEVICE_RELATIONS of the adapter: for bus relations the
    // children appended to the list a driver above may have put into the
    // request; STATUS_INSUFFICIENT_RESOURCES when no list can be made. Other
    // relation types: the request's status unchanged.
    NTSTATUS QueryDeviceRelations(PIRP irp);
    // Completes a child's device set-power request with success.
    NTSTATUS PowerChild(PIRP irp);
    void AddChild(KPhysicalDevice* child);
    void RemoveChild(KPhysicalDevice* child);
    // The adapter is removed: each child taken off and deleted.
    void RemoveChildren();
    // The adapter is surprise-removed: each child taken off and marked
    // removed; Plug and Play deletes it with its next REMOVE.
    void RemoveParent();
    // Sends the child's current request to the top of the adapter's stack
    // and completes it with the answer; a request nobody there supports keeps
    // the child's status, or fails (failIfUnsupported). STATUS_PENDING.
    NTSTATUS ForwardToParent(PIRP irp, KPhysicalDevice* child, bool failIfUnsupported);

    ULONG NumberOfChildren() const { return m_NumberOfChildren; }
    KPnpDevice* Owner() const { return m_Owner; }
    DEVICE_POWER_STATE m_PowerState = PowerDeviceD0;

  private:
    // Takes the first child off the list (under the mutex); nullptr when none.
    KPhysicalDevice* TakeFirst();
    static NTSTATUS OnForwardComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

    KPnpDevice* m_Owner;
    cTraceChannel& m_Trace;
    FAST_MUTEX m_Mutex;
    KSPIN_LOCK m_ListLock;
    LIST_ENTRY m_Children;
    ULONG m_NumberOfChildren = 0;  // under the mutex
};
