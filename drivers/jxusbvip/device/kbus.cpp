/*
 * Keeps the adapter's children on a linked list and serves three flows: a bus-relations query
 * copies the list into a request, removal empties it child by child, and a child's own request is
 * sent again to the top of the adapter's stack. List walks and edits run under a spin lock nested
 * inside the fast mutex, which also covers changes to the count, so the mutex is taken first.
 * Forwarding uses neither lock; its state travels in a context block from ForwardToParent to
 * OnForwardComplete, which frees it.
 */
#include "drivers/jxusbvip/device/kbus.h"

#include "drivers/jxusbvip/device/kphysical_device.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kBusTag = PoolTag("JxBs");

// The cast holds only while entry stays the first member of BusLink, so that both share one
// address.
KPhysicalDevice* ChildOf(PLIST_ENTRY link) {
    return reinterpret_cast<KPhysicalDevice::BusLink*>(link)->child;
}

// What a forwarded request remembers.
struct Forwarded {
    // Referenced by IoGetAttachedDeviceReference; OnForwardComplete drops the reference.
    PDEVICE_OBJECT target;
    PIRP childIrp;
    KPhysicalDevice* child;
    bool failIfUnsupported;
};

}  // namespace

KBus::KBus(KPnpDevice* owner, cTraceChannel& trace) : m_Owner(owner), m_Trace(trace) {
    ExInitializeFastMutex(&m_Mutex);
    KeInitializeSpinLock(&m_ListLock);
    InitializeListHead(&m_Children);
}

// Only prepares the answer: the request is not completed here. With 2 objects in the old list and
// 3 children, a list of 5 is made, the old entries first and the children from index 2.
NTSTATUS KBus::QueryDeviceRelations(PIRP irp) {
    TRACE_CH(m_Trace, 0, "KBus::QueryDeviceRelations, m_NumberOfChildren - %d",
             static_cast<int>(m_NumberOfChildren));
    const auto type =
        static_cast<DEVICE_RELATION_TYPE>(PnpParameters::Arg(IoGetCurrentIrpStackLocation(irp), 0));
    if (type != BusRelations) return irp->IoStatus.Status;
    ExAcquireFastMutex(&m_Mutex);
    auto* old = reinterpret_cast<DEVICE_RELATIONS*>(irp->IoStatus.Information);
    const ULONG n = old != nullptr ? old->Count : 0;
    NTSTATUS status = irp->IoStatus.Status;
    // With no list yet, an empty one is still built and reported with success; an existing list
    // stays as it is when there are no children to append.
    if (old == nullptr || m_NumberOfChildren != 0) {
        ULONG count = 0;
        KIRQL irql;
        KeAcquireSpinLock(&m_ListLock, &irql);
        for (PLIST_ENTRY e = m_Children.Flink; e != &m_Children; e = e->Flink) ++count;
        KeReleaseSpinLock(&m_ListLock, irql);
        TRACE_CH(m_Trace, 0, "QueryDeviceRelations: report %d child devices",
                 static_cast<int>(count));
        // Paged pool may not be allocated at the DISPATCH_LEVEL of a held spin lock, hence the
        // separate counting pass. The mutex stays held so that the count still fits in the second
        // pass.
        auto* list = static_cast<DEVICE_RELATIONS*>(
            ExAllocatePoolWithTag(PagedPool, DeviceRelationsSize(n + count), kBusTag));
        if (list == nullptr) {
            ExReleaseFastMutex(&m_Mutex);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG i = 0; i < n; ++i) list->Objects[i] = old->Objects[i];
        ULONG at = n;
        KeAcquireSpinLock(&m_ListLock, &irql);
        for (PLIST_ENTRY e = m_Children.Flink; e != &m_Children && at < n + count; e = e->Flink)
            list->Objects[at++] = ChildOf(e)->DeviceObject();
        KeReleaseSpinLock(&m_ListLock, irql);
        list->Count = at;
        if (old != nullptr) ExFreePool(old);
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
        status = STATUS_SUCCESS;
    }
    ExReleaseFastMutex(&m_Mutex);
    return status;
}

NTSTATUS KBus::PowerChild(PIRP irp) {
    TRACE_CH(m_Trace, 1, "KBus::PowerChild()");
    PoStartNextPowerIrp(irp);
    return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
}

void KBus::AddChild(KPhysicalDevice* child) {
    ExAcquireFastMutex(&m_Mutex);
    KIRQL irql;
    KeAcquireSpinLock(&m_ListLock, &irql);
    InsertTailList(&m_Children, &child->m_BusLink.entry);
    KeReleaseSpinLock(&m_ListLock, irql);
    ++m_NumberOfChildren;
    ExReleaseFastMutex(&m_Mutex);
}

// The search gives the call no effect on a child TakeFirst already took, as when the destructor
// runs during RemoveChildren: of 2 children TakeFirst leaves a count of 1, and this call keeps it
// at 1.
void KBus::RemoveChild(KPhysicalDevice* child) {
    ExAcquireFastMutex(&m_Mutex);
    KIRQL irql;
    KeAcquireSpinLock(&m_ListLock, &irql);
    bool listed = false;
    for (PLIST_ENTRY e = m_Children.Flink; e != &m_Children; e = e->Flink)
        listed |= e == &child->m_BusLink.entry;
    if (listed) {
        RemoveEntryList(&child->m_BusLink.entry);
        InitializeListHead(&child->m_BusLink.entry);
    }
    KeReleaseSpinLock(&m_ListLock, irql);
    if (listed) --m_NumberOfChildren;
    ExReleaseFastMutex(&m_Mutex);
}

// Returns with both locks released, because deleting the child calls RemoveChild, which takes the
// same fast mutex, and a thread cannot take that twice.
KPhysicalDevice* KBus::TakeFirst() {
    ExAcquireFastMutex(&m_Mutex);
    KPhysicalDevice* child = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_ListLock, &irql);
    if (!IsListEmpty(&m_Children)) {
        PLIST_ENTRY e = RemoveHeadList(&m_Children);
        InitializeListHead(e);
        child = ChildOf(e);
    }
    KeReleaseSpinLock(&m_ListLock, irql);
    if (child != nullptr) --m_NumberOfChildren;
    ExReleaseFastMutex(&m_Mutex);
    return child;
}

void KBus::RemoveChildren() {
    TRACE_CH(m_Trace, 0, "KBus::RemoveChildren()");
    while (KPhysicalDevice* child = TakeFirst()) child->DestroySelf(true);
}

void KBus::RemoveParent() {
    TRACE_CH(m_Trace, 0, "KBus::RemoveParent()");
    while (KPhysicalDevice* child = TakeFirst()) child->Detach();
}

NTSTATUS KBus::ForwardToParent(PIRP irp, KPhysicalDevice* child, bool failIfUnsupported) {
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(m_Owner->DeviceObject());
    // The extra stack location is the sender's own. For a target with StackSize 3, four are
    // allocated: number 4 becomes current and number 3 is filled for the target.
    PIRP forwarded = IoAllocateIrp(static_cast<CCHAR>(target->StackSize + 1), FALSE);
    auto* context = static_cast<Forwarded*>(SDAllocMemory(sizeof(Forwarded)));
    if (forwarded == nullptr || context == nullptr) {
        if (forwarded != nullptr) IoFreeIrp(forwarded);
        ObDereferenceObject(target);
        return child->Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    *context = Forwarded{target, irp, child, failIfUnsupported};
    IoSetNextIrpStackLocation(forwarded);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(forwarded);
    *next = *IoGetCurrentIrpStackLocation(irp);
    // The copy brought along the control flags and completion routine of the child's request; they
    // must not run for this one.
    next->Control = 0;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    IoSetCompletionRoutine(forwarded, OnForwardComplete, context, TRUE, TRUE, TRUE);
    // A driver that does not know the request leaves this status alone, which is how
    // OnForwardComplete recognises an unanswered request.
    forwarded->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Marked before the call, since OnForwardComplete may complete irp before IoCallDriver
    // returns; irp is not touched afterwards.
    IoMarkIrpPending(irp);
    IoCallDriver(target, forwarded);
    return STATUS_PENDING;
}

NTSTATUS KBus::OnForwardComplete(PDEVICE_OBJECT, PIRP forwarded, PVOID raw) {
    auto* context = static_cast<Forwarded*>(raw);
    ObDereferenceObject(context->target);
    PIRP irp = context->childIrp;
    if (forwarded->IoStatus.Status != STATUS_NOT_SUPPORTED) {
        irp->IoStatus = forwarded->IoStatus;
    } else if (context->failIfUnsupported) {
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    }
    KPhysicalDevice* child = context->child;
    SDFreeMemory(context);
    IoFreeIrp(forwarded);
    child->Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    // The forwarded request is already freed, so the I/O manager must stop processing it here.
    return STATUS_MORE_PROCESSING_REQUIRED;
}
