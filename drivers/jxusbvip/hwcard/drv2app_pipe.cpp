/*
 * Carries messages from the driver to one registered client: the client hands in an event, SetData
 * queues a message and sets that event, and QueryDrvInvocations takes out one message per call.
 * Registration state, owner, event and queue pointer change together under the one lock, so a
 * caller sees either a complete registration or none. Objects are created before the lock is taken
 * and released after it is dropped; under it pointers are only swapped. The owner pointer given at
 * registration must be given again to read or unregister, except through UnregisterAny.
 */
#include "drivers/jxusbvip/hwcard/drv2app_pipe.h"

#include <cstdint>

#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/object.h"
#include "protocol/imm_codes.h"

namespace {

// Trace output only: the cast drops the upper half of a 64-bit pointer to suit the %x formats.
unsigned Low32(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

// ---- VoipQMgr ----

VoipQMgr::VoipQMgr() : size(0), qPtr(nullptr), m_Lock(0) {
    KeInitializeSpinLock(&m_Lock);
}

VoipQMgr::~VoipQMgr() {
    Invalidate();
}

void VoipQMgr::AllocateQueue() {
    TRACE_CH(g_DriverChannel, 0, "VoipQMgr::AllocateQueue()\n");
    if (size == 0) return;
    // The new queue is created before the swap takes the lock, and the old one, with any messages
    // in it, is freed after. If creation yields null, the pipe is left without a queue.
    ReleaseQueue(SwapQueue(JXQueue::Create(size)));
}

void VoipQMgr::Invalidate() {
    ReleaseQueue(SwapQueue(nullptr));
}

// Ownership of the returned queue passes to the caller, who must release it; the new one belongs
// to this object from here on.
JXQueue* VoipQMgr::SwapQueue(JXQueue* queue) {
    return Locked([&] {
        JXQueue* previous = qPtr;
        qPtr = queue;
        return previous;
    });
}

// The queue must already be detached from qPtr, since it is deleted here without the lock.
void VoipQMgr::ReleaseQueue(JXQueue* queue) {
    if (queue == nullptr) return;
    TRACE_CH(g_DriverChannel, 0, "VoipQMgr::Invalidate() (delete Queue.qPtr)\n");
    delete queue;
}

ULONG VoipQMgr::Count() {
    // The null test and the call share one lock hold, so the queue cannot be swapped out and
    // deleted between them.
    return Locked([&] { return qPtr != nullptr ? qPtr->Count() : 0; });
}

ULONG VoipQMgr::Dropped() {
    return Locked([&] { return qPtr != nullptr ? qPtr->Dropped() : 0; });
}

// ---- Drv2AppPipe ----

Drv2AppPipe::Drv2AppPipe()
    : VoipQMgr(), m_bRegistered(FALSE), pAppEventObject(nullptr), m_Owner(nullptr), m_Id(0) {}

// The fields are cleared under the lock first, so a late SetData finds neither a registration nor
// an event. The event reference is dropped only after the signal, and the base destructor's own
// Invalidate then finds no queue.
Drv2AppPipe::~Drv2AppPipe() {
    KIRQL old;
    Lock(&old);
    PKEVENT event = pAppEventObject;
    pAppEventObject = nullptr;
    m_bRegistered = FALSE;
    m_Owner = nullptr;
    // A reader still waiting on the event wakes and finds the slot gone.
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    Unlock(old);
    if (event != nullptr) ObDereferenceObject(event);
    Invalidate();
}

// Registers in two steps: a first look at the slot, then a second one under the lock once event
// and queue are ready. The same owner registering again succeeds and keeps its first event and
// queue, so the new handle is not used; another owner gets STATUS_ACCESS_DENIED and its first
// message is not queued.
NTSTATUS Drv2AppPipe::RegisterIoClient(HANDLE eventHandle, KPROCESSOR_MODE mode, PVOID owner,
                                       const IMM* first) {
    TRACE_CH(g_DriverChannel, 0, "Drv2AppPipe::RegisterIoClient()\n");
    if (eventHandle == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    // A slot its owner holds already keeps its queue; the first message
    // follows what it holds.
    const auto kept = [&] {
        // SetData takes the lock itself, so this must run only after the lock has been released.
        if (first != nullptr && NT_SUCCESS(status)) SetData(first, sizeof(IMM));
        return status;
    };
    if (Locked([&] { return Taken(owner, &status); })) return kept();

    PVOID object = nullptr;
    // Looking up a handle requires PASSIVE_LEVEL and so cannot happen under a spin lock, which is
    // why the slot is tested again below. The access asked for is what setting the event needs,
    // and the reference keeps the event alive even if the client closes its handle.
    status = ObReferenceObjectByHandle(eventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, mode,
                                       &object, nullptr);
    if (!NT_SUCCESS(status)) {
        TRACE_CH(g_DriverChannel, 0, "ERROR: client event 0x%x cannot be referenced (0x%x)",
                 Low32(eventHandle), static_cast<unsigned>(status));
        return status;
    }
    JXQueue* queue = JXQueue::Create(kVoipQueueSize);
    if (queue == nullptr) {
        // From here on each failing path must give back the event reference.
        ObDereferenceObject(object);
        TRACE_CH(g_DriverChannel, 0, "ERROR: no memory for the client queue");
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    KIRQL old;
    Lock(&old);
    if (Taken(owner, &status)) {
        // Another request registered the slot meanwhile.
        Unlock(old);
        // The loser of the race drops its own event reference and queue; the winner's stay in
        // place.
        ObDereferenceObject(object);
        delete queue;
        return kept();
    }
    pAppEventObject = static_cast<PKEVENT>(object);
    size = kVoipQueueSize;
    JXQueue* previous = qPtr;
    // Written before the lock is dropped, so the first message precedes any that SetData adds.
    if (first != nullptr) queue->Write(*first);
    qPtr = queue;
    m_Owner = owner;
    m_bRegistered = TRUE;
    if (first != nullptr) KeSetEvent(pAppEventObject, IO_NO_INCREMENT, FALSE);
    Unlock(old);
    TRACE_CH(g_DriverChannel, 0, "VoipQMgr::AllocateQueue()\n");
    // A queue set up earlier by AllocateQueue may have been in place; it is freed outside the
    // lock.
    ReleaseQueue(previous);
    return STATUS_SUCCESS;
}

// Queues the message only while a client is registered and only if msgSize is exactly one IMM;
// otherwise the message is dropped and the caller is not told.
void Drv2AppPipe::SetData(const IMM* msg, ULONG msgSize) {
    KIRQL old;
    Lock(&old);
    if (msg != nullptr && msgSize == sizeof(IMM)) {
        if (m_bRegistered) {
            TRACE_CH(g_DriverChannel, 4, "Insert to Agent Queue:");
            if (qPtr != nullptr) qPtr->Write(*msg);
        }
        TRACE_CH(g_DriverChannel, 4, "SetData (R=%d, ID=%d) Message: T=%d M=%d I=%d",
                 static_cast<int>(m_bRegistered), static_cast<int>(m_Id),
                 static_cast<int>(msg->Type), static_cast<int>(msg->Message),
                 static_cast<int>(msg->Info));
    } else {
        TRACE_CH(g_DriverChannel, 4, "Drv2AppPipe: Size mismatch!!!");
    }
    // This also runs after a size mismatch, so a woken reader may find the queue empty and must
    // accept a length of 0.
    if (pAppEventObject != nullptr) KeSetEvent(pAppEventObject, IO_NO_INCREMENT, FALSE);
    Unlock(old);
}

// Hands out at most one message, so out needs room for one IMM. The length is 0 on each failure
// and also on success with an empty queue; the caller must check it as well as the status.
NTSTATUS Drv2AppPipe::QueryDrvInvocations(IMM* out, ULONG* length, PVOID owner) {
    *length = 0;
    KIRQL old;
    Lock(&old);
    TRACE_CH(g_DriverChannel, 2, "Drv2AppPipe::QueryDrvInvocations() m_bRegistered=%d\n",
             static_cast<int>(m_bRegistered));
    if (!m_bRegistered) {
        Unlock(old);
        TRACE_CH(g_DriverChannel, 0, "Pipe Not valid !");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Without this test another handle could take messages out of the queue and the registered
    // client would miss them.
    if (m_Owner != owner) {
        Unlock(old);
        TRACE_CH(g_DriverChannel, 0, "ERROR: client #%d read through another handle; refused",
                 static_cast<int>(m_Id));
        return STATUS_ACCESS_DENIED;
    }
    if (qPtr == nullptr || qPtr->Count() == 0) {
        TRACE_CH(g_DriverChannel, 2, "QueryDrvInvocations>>> No data in Queue !");
        Unlock(old);
        return STATUS_SUCCESS;
    }
    const ULONG copied = qPtr->Read(out, 1);
    if (ImmInfoIsKeyDigit(out->Type, out->Message, out->Info)) {
        TRACE_CH(g_DriverChannel, 0, "GetData (ID=%d) Message: T=%d M=%d I=x",
                 static_cast<int>(m_Id), static_cast<int>(out->Type),
                 static_cast<int>(out->Message));
    } else {
        TRACE_CH(g_DriverChannel, 0, "GetData (ID=%d) Message: T=%d M=%d I=%d",
                 static_cast<int>(m_Id), static_cast<int>(out->Type),
                 static_cast<int>(out->Message), static_cast<int>(out->Info));
    }
    // An event does not count its signals, so several SetData calls may wake the reader once.
    // Setting it again while messages remain makes up for that: with three queued, the first two
    // reads set it and the third does not.
    if (qPtr->Count() > 0) {
        TRACE_CH(g_DriverChannel, 2, "Q Items > 1, Set pAppEventObject\n");
        if (pAppEventObject != nullptr) KeSetEvent(pAppEventObject, IO_NO_INCREMENT, FALSE);
    }
    Unlock(old);
    *length = static_cast<ULONG>(sizeof(IMM)) * copied;
    return STATUS_SUCCESS;
}

NTSTATUS Drv2AppPipe::UnregisterIoClient(PVOID owner) {
    return Unregister(owner, false);
}

void Drv2AppPipe::UnregisterAny() {
    Unregister(nullptr, true);
}

// Unregistering an empty slot succeeds for any caller, so repeated cleanup does no harm. The owner
// is compared only when anyOwner is false.
NTSTATUS Drv2AppPipe::Unregister(PVOID owner, bool anyOwner) {
    KIRQL old;
    Lock(&old);
    if (!m_bRegistered) {
        Unlock(old);
        return STATUS_SUCCESS;
    }
    if (!anyOwner && m_Owner != owner) {
        Unlock(old);
        TRACE_CH(g_DriverChannel, 0,
                 "ERROR: client #%d unregistered through another handle; refused",
                 static_cast<int>(m_Id));
        return STATUS_ACCESS_DENIED;
    }
    PKEVENT event = pAppEventObject;
    TRACE_CH(g_DriverChannel, 0, "Drv2AppPipe::UnregisterIoClient(), pAppEventObject=0x%x\n",
             Low32(event));
    m_bRegistered = FALSE;
    TRACE_CH(g_DriverChannel, 0, "Drv2AppPipe::UnregisterIoClient() m_bRegistered=%d\n",
             static_cast<int>(m_bRegistered));
    pAppEventObject = nullptr;
    m_Owner = nullptr;
    // The queued messages (and an overload) go with the queue.
    JXQueue* queue = qPtr;
    // Once the pointers are cleared under the lock, no other call can reach the event or the
    // queue, so both can be released after it is dropped.
    qPtr = nullptr;
    Unlock(old);
    if (event != nullptr) ObDereferenceObject(event);
    ReleaseQueue(queue);
    return STATUS_SUCCESS;
}

// The caller must hold the lock. The status is written only when the slot is taken, so a caller's
// earlier value survives a false result.
bool Drv2AppPipe::Taken(PVOID owner, NTSTATUS* status) const {
    if (!m_bRegistered) return false;
    *status = m_Owner == owner ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    return true;
}

// FALSE for a free slot as well as for the owner. The answer holds only for the moment of the
// call, since the slot may change hands once the lock is dropped.
BOOLEAN Drv2AppPipe::OwnedByOther(PVOID owner) {
    return Locked([&]() -> BOOLEAN { return m_bRegistered && m_Owner != owner; });
}

BOOLEAN Drv2AppPipe::IsRegistered() {
    return Locked([&] { return m_bRegistered; });
}
