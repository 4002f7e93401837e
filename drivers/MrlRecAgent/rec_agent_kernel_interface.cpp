/*
 * Passes kernel clients' records to the bus and keeps the table of callbacks to run at unload.
 * Deliver serves both Send and Post, choosing by the caller's IRQL whether to take the driver
 * lock. That lock also guards the callback table and the high-IRQL switch.
 */
#include "drivers/MrlRecAgent/rec_agent_kernel_interface.h"

#include "platform/kernel/irql.h"

void RecAgentDriverLock::Acquire() {
    KIRQL old;
    KeAcquireSpinLock(&Lock, &old);
    // Stored only once the lock is held, so a waiting processor cannot overwrite the holder's
    // value.
    SavedIrql = old;
}

void RecAgentDriverLock::Release() {
    // Read before the release, after which the next holder may replace it.
    const KIRQL old = SavedIrql;
    if (old == DISPATCH_LEVEL)
        KeReleaseSpinLockFromDpcLevel(&Lock);
    else
        KeReleaseSpinLock(&Lock, old);
}

int RecAgentKernelInterface::Deliver(RecAgentRecordHeader* record, bool send) {
    // Read before Acquire raises it, so the record shows the sender's own level.
    const KIRQL irql = KeGetCurrentIrql();
    if (bus_ == nullptr) return RECAGENT_REFUSED;
    if (irql > DISPATCH_LEVEL) {
        if (high_irql_send_ != 1) return RECAGENT_REFUSED;
        return send ? bus_->Send(record, irql) : bus_->Post(record, irql);
    }
    driver_lock_->Acquire();
    int result = RECAGENT_REFUSED;
    // Unload may have cleared the bus while this call waited for the lock.
    if (bus_ != nullptr) result = send ? bus_->Send(record, irql) : bus_->Post(record, irql);
    driver_lock_->Release();
    return result;
}

int RecAgentKernelInterface::Send(RecAgentRecordHeader* record) {
    return Deliver(record, true);
}

int RecAgentKernelInterface::Post(RecAgentRecordHeader* record) {
    return Deliver(record, false);
}

int RecAgentKernelInterface::RegisterCallback(RecAgentCallback callback, void* context) {
    driver_lock_->Acquire();
    Entry* slot = nullptr;
    // The whole table is searched for the callback before an empty entry is used, so registering
    // again replaces the context instead of adding a duplicate.
    for (Entry& e : entries_)
        if (e.callback == callback) {
            slot = &e;
            break;
        }
    if (slot == nullptr)
        for (Entry& e : entries_)
            if (e.callback == nullptr) {
                slot = &e;
                break;
            }
    if (slot != nullptr) *slot = {callback, context};
    driver_lock_->Release();
    return slot != nullptr ? 1 : 0;
}

int RecAgentKernelInterface::UnregisterCallback(RecAgentCallback callback) {
    driver_lock_->Acquire();
    int found = 0;
    for (Entry& e : entries_)
        if (e.callback == callback && callback != nullptr) {
            e = {};
            found = 1;
            break;
        }
    driver_lock_->Release();
    return found;
}

void RecAgentKernelInterface::SetHighIrqlSend(uint32_t value) {
    driver_lock_->Acquire();
    high_irql_send_ = value;
    driver_lock_->Release();
}

void RecAgentKernelInterface::NotifyUnload() {
    // Cleared first, so a callback that sends is refused before Deliver tries the lock already
    // held here. Callbacks must not register or unregister, since those calls would wait for that
    // lock.
    bus_ = nullptr;
    for (const Entry& e : entries_)
        if (e.callback != nullptr) e.callback(e.context);
}
