// RecAgentKernelInterface: the recorder's RecAgentInterface as kernel clients
// obtain it with IOCTL_RECAGENT_GET_INTERFACE.
//
// Send and Post run under the driver lock at the caller's IRQL (up to
// DISPATCH_LEVEL); above it only when high-IRQL sending was allowed, then
// without the driver lock (the bus lock still serialises). After
// NotifyUnload the bus is gone and both return 0.
#pragma once

#include "drivers/MrlRecAgent/rec_agent_bus.h"
#include "platform/kernel/spin_lock.h"
#include "protocol/rec_agent.h"

// The driver lock: one spin lock for the whole driver, with the IRQL saved
// at acquisition kept beside it.
struct RecAgentDriverLock {
    KSPIN_LOCK Lock = 0;
    KIRQL SavedIrql = PASSIVE_LEVEL;

    void Acquire();
    void Release();
};

class RecAgentKernelInterface final : public RecAgentInterface {
  public:
    static constexpr int kCallbacks = 32;

    RecAgentKernelInterface(RecAgentBus* bus, RecAgentDriverLock* driver_lock)
        : bus_(bus), driver_lock_(driver_lock) {}

    int Send(RecAgentRecordHeader* record) override;
    int Post(RecAgentRecordHeader* record) override;
    int RegisterCallback(RecAgentCallback callback, void* context) override;
    int UnregisterCallback(RecAgentCallback callback) override;
    void SetHighIrqlSend(uint32_t value) override;

    // Called by the driver's unload with the driver lock held: forgets the
    // bus, then calls every registered callback with its context.
    void NotifyUnload();

  private:
    int Deliver(RecAgentRecordHeader* record, bool send);

    RecAgentBus* bus_;
    RecAgentDriverLock* driver_lock_;
    uint32_t high_irql_send_ = 0;
    struct Entry {
        RecAgentCallback callback = nullptr;
        void* context = nullptr;
    } entries_[kCallbacks];
};
