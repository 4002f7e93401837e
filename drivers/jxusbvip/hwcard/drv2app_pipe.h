// One client slot of the application queues: the client's queue
// (VoipQMgr), its registration, the event that tells it of new messages, and
// the handle (file object) through which it registered.
//
// One spin lock per slot guards the registration, the event and the queue:
// the state machine's broadcasts (DISPATCH_LEVEL, under the wrapper's lock)
// write and signal under it, and unregistration detaches the queue and the
// event under it before releasing them, so a concurrent write never touches
// a released queue or event.
#pragma once

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/hwcard/jx_queue.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/spin_lock.h"
#include "protocol/imm.h"

constexpr ULONG kVoipQueueSize = 50;

class VoipQMgr : public SDPoolObject {
  public:
    VoipQMgr();
    virtual ~VoipQMgr();
    VoipQMgr(const VoipQMgr&) = delete;
    VoipQMgr& operator=(const VoipQMgr&) = delete;

    // Creates the queue of size messages when size is not 0 (none when
    // memory is short).
    void AllocateQueue();
    // Deletes the queue.
    void Invalidate();

    // Messages queued; 0 without a queue.
    ULONG Count();
    // Messages dropped by the current queue; 0 without a queue.
    ULONG Dropped();

  protected:
    void Lock(KIRQL* old) { KeAcquireSpinLock(&m_Lock, old); }
    void Unlock(KIRQL old) { KeReleaseSpinLock(&m_Lock, old); }
    // f() under the slot lock.
    template <class F>
    auto Locked(F f) {
        KIRQL old;
        Lock(&old);
        const auto result = f();
        Unlock(old);
        return result;
    }
    // Puts queue in qPtr under the lock; returns the queue it held.
    JXQueue* SwapQueue(JXQueue* queue);
    // Deletes a queue already detached from qPtr (none is ignored).
    static void ReleaseQueue(JXQueue* queue);

    ULONG size;
    JXQueue* qPtr;
    KSPIN_LOCK m_Lock;
};

class Drv2AppPipe : public VoipQMgr {
  public:
    Drv2AppPipe();
    ~Drv2AppPipe() override;

    // Registers the slot for owner with the client's event: the event handle
    // is referenced (with the requester's access mode and the right to set
    // it) and a fresh queue is created. A slot registered already is left as
    // it is: STATUS_SUCCESS for its own owner, STATUS_ACCESS_DENIED for any
    // other. Fails, leaving the slot unregistered, for a zero event
    // (STATUS_INVALID_PARAMETER), a handle that is not an event (its status)
    // or no memory for the queue (STATUS_INSUFFICIENT_RESOURCES). first,
    // when given, is queued as the registration's first message in the same
    // step: no message sent to every client comes before it.
    NTSTATUS RegisterIoClient(HANDLE event, KPROCESSOR_MODE mode, PVOID owner,
                              const IMM* first = nullptr);
    // Queues a copy of a 620-byte message while registered, then sets the
    // event (when one is held) in every case.
    void SetData(const IMM* msg, ULONG msgSize);
    // One message (the oldest) into out for owner; *length = 620 x messages
    // copied. STATUS_INVALID_DEVICE_STATE (length 0) when not registered,
    // STATUS_ACCESS_DENIED (length 0) when registered by another owner.
    NTSTATUS QueryDrvInvocations(IMM* out, ULONG* length, PVOID owner);
    // Unregisters for owner: STATUS_SUCCESS also when not registered,
    // STATUS_ACCESS_DENIED (nothing changed) when registered by another owner.
    NTSTATUS UnregisterIoClient(PVOID owner);
    // Unregisters whoever registered the slot.
    void UnregisterAny();
    // TRUE while the slot is registered through a handle other than owner.
    BOOLEAN OwnedByOther(PVOID owner);
    BOOLEAN IsRegistered();

    // The client id, for the trace lines.
    void SetId(ULONG id) { m_Id = id; }

  private:
    NTSTATUS Unregister(PVOID owner, bool anyOwner);
    // Under the lock: true when the slot is registered, *status then
    // STATUS_SUCCESS for owner and STATUS_ACCESS_DENIED for anyone else.
    bool Taken(PVOID owner, NTSTATUS* status) const;

    BOOLEAN m_bRegistered;
    PKEVENT pAppEventObject;
    PVOID m_Owner;
    ULONG m_Id;
};
