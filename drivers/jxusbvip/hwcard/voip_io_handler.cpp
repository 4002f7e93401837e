// The application queues: registration, reading, and the messages that go
// to the clients (broadcasts, messages to one client, the state snapshot).
#include "drivers/jxusbvip/hwcard/voip_io_handler.h"

#include <cstdint>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "protocol/imm_codes.h"

namespace {

// The value is widened as unsigned before it becomes a handle, so in a 64-bit build the upper half
// is zero: 0x80000004 becomes 0x0000000080000004, not a sign-extended handle.
HANDLE HandleFromValue(ULONG value) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

}  // namespace

VoipIoHandler::VoipIoHandler() : m_pWrapper(nullptr), m_pCard(nullptr), m_AgentRunning(0) {
    KeInitializeSpinLock(&m_LinkLock);
    for (ULONG id = 0; id < kVoipClients; ++id) m_AppClient[id].SetId(id);
}

VoipIoHandler::~VoipIoHandler() {
    // The card deletes its wrapper before its queues: forget it first, so
    // that the unregistration below does not report to a wrapper that is gone.
    m_pWrapper = nullptr;
    m_pCard = nullptr;
    UnregisterAllIoClient();
}

// Callers queue the whole record, so starting from zero keeps stale stack bytes out of the fields
// that are not set here.
IMM VoipIoHandler::MakeMessage(ULONG type, ULONG message, ULONG info) {
    IMM msg = mirel::protocol::ImmZero();
    msg.Type = type;
    msg.Message = message;
    msg.Info = info;
    return msg;
}

// ---- Registration ----

NTSTATUS VoipIoHandler::RegisterIoClient(ULONG id, HANDLE event, const VoipRequester& who,
                                         const IMM* first) {
    TRACE_CH(g_DriverChannel, 0, "VoipIoHandler::RegisterIoClient() ClientId=%d\n",
             static_cast<int>(id));
    // The id comes from the request and indexes m_AppClient below. It is unsigned, so this one
    // comparison covers both ends: 4 passes, 5 is refused.
    if (id >= kVoipClients) return STATUS_INVALID_PARAMETER;
    // first travels with the registration instead of being queued afterwards, so a broadcast that
    // arrives meanwhile lands behind it. A slot held through another handle refuses here, and its
    // status is returned unchanged.
    const NTSTATUS status =
        m_AppClient[id].RegisterIoClient(event, who.RequestorMode, who.FileObject, first);
    // The state machine hears of a running agent only when its queue exists:
    // a refused registration changes nothing. An agent that hears nothing is
    // no running agent (the keypad would hold a line call for a softphone
    // call that nobody answers).
    if (id == kAgentClient && NT_SUCCESS(status)) SetAgentRunning(1);
    return status;
}

NTSTATUS VoipIoHandler::RegisterIoClient(ULONG id, ULONG event, const VoipRequester& who,
                                         const IMM* first) {
    // The conversion yields a HANDLE, which selects the other overload; passing the ULONG on would
    // call this function again.
    return RegisterIoClient(id, HandleFromValue(event), who, first);
}

NTSTATUS VoipIoHandler::UnregisterIoClient(ULONG id, const VoipRequester& who) {
    TRACE_CH(g_DriverChannel, 0, "VoipIoHandler::UnregisterIoClient() %d\n", static_cast<int>(id));
    if (id >= kVoipClients) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = m_AppClient[id].UnregisterIoClient(who.FileObject);
    // Also when the agent was not registered; never for a refused request.
    if (id == kAgentClient && NT_SUCCESS(status)) SetAgentRunning(0);
    return status;
}

// Takes no requester: the slots are emptied whichever handle registered them, unlike
// ReleaseRequester. The agent is reported as stopped even if it was not registered.
void VoipIoHandler::UnregisterAllIoClient() {
    TRACE_CH(g_DriverChannel, 0, "VoipIoHandler::UnregisterAllIoClient()");
    SetAgentRunning(0);
    for (Drv2AppPipe& client : m_AppClient) client.UnregisterAny();
}

void VoipIoHandler::ReleaseRequester(PVOID fileObject) {
    for (ULONG id = 0; id < kVoipClients; ++id) {
        Drv2AppPipe& client = m_AppClient[id];
        // Unregistering an empty slot succeeds too, so without the first test the closing of an
        // unrelated handle would report the agent as stopped once more. The second test leaves
        // other handles' clients alone: if this handle holds 0 and 2 and another holds 1, slot 1
        // stays registered.
        if (!client.IsRegistered() || client.OwnedByOther(fileObject)) continue;
        if (NT_SUCCESS(client.UnregisterIoClient(fileObject)) && id == kAgentClient)
            SetAgentRunning(0);
    }
}

// ---- Reading ----

NTSTATUS VoipIoHandler::QueryDriverData(IMM* out, ULONG* length, ULONG id,
                                        const VoipRequester& who) {
    *length = 0;
    TRACE_CH(g_DriverChannel, 2, "VoipIoHandler::QueryDriverData() ClientId=%d\n",
             static_cast<int>(id));
    // The length is already 0 at this point, so a caller that is refused here or below never sees
    // a stale count.
    if (id >= kVoipClients) return STATUS_INVALID_PARAMETER;
    Drv2AppPipe& client = m_AppClient[id];
    // An empty slot gets its own status, distinct from the access refusal that a registered slot
    // gives to a foreign handle.
    if (!client.IsRegistered()) {
        TRACE_CH(g_DriverChannel, 0, "WARNING: GetData for a Not Registered Client#%d",
                 static_cast<int>(id));
        return STATUS_INVALID_DEVICE_STATE;
    }
    TRACE_CH(g_DriverChannel, 2, "m_AppClient[%d]: Registered\n", static_cast<int>(id));
    return client.QueryDrvInvocations(out, length, who.FileObject);
}

// ---- Messages to the clients ----

void VoipIoHandler::NotifyVoipAppLayer(PVOID context, IMM* msg, ULONG size) {
    TRACE_CH(g_DriverChannel, 3, "VoipIoHandler::NotifyVoipAppLayer()");
    // The function is static because it serves as a plain callback; the handler comes back as the
    // untyped context.
    auto* handler = static_cast<VoipIoHandler*>(context);
    if (handler == nullptr) {
        TRACE_CH(g_DriverChannel, 0, "WARNING: Zero pIoHandler in NotifyVoipAppLayer!");
        return;
    }
    if (msg == nullptr) {
        TRACE_CH(g_DriverChannel, 0, "WARNING: Zero DataStruct in NotifyVoipAppLayer!");
        return;
    }
    // The queues take whole records, so a size of 600 against the 620 of an IMM drops the message
    // for all clients and signals no event.
    if (size != sizeof(IMM)) {
        TRACE_CH(g_DriverChannel, 0, "WARNING: Size mismatch in NotifyVoipAppLayer (%d != %d)",
                 static_cast<int>(size), static_cast<int>(sizeof(IMM)));
        return;
    }
    // For a key digit the trace shows x in place of Info, which keeps dialled digits out of this
    // line. The queued message still carries the digit.
    if (ImmInfoIsKeyDigit(msg->Type, msg->Message, msg->Info)) {
        TRACE_CH(g_DriverChannel, 0, "SetData (all): T=%d M=%d I=x", static_cast<int>(msg->Type),
                 static_cast<int>(msg->Message));
    } else {
        TRACE_CH(g_DriverChannel, 0, "SetData (all): T=%d M=%d I=%d", static_cast<int>(msg->Type),
                 static_cast<int>(msg->Message), static_cast<int>(msg->Info));
    }
    // Each slot has its own queue, so a full one loses this message for its client alone while the
    // others still receive it.
    for (Drv2AppPipe& client : handler->m_AppClient) {
        if (client.IsRegistered()) client.SetData(msg, sizeof(IMM));
    }
}

void VoipIoHandler::NotifySpecificClient(ULONG type, ULONG message, ULONG info, ULONG id) {
    const IMM msg = MakeMessage(type, message, info);
    if (id >= kVoipClients) {
        TRACE_CH(g_DriverChannel, 0, "VoipIoHandler::NotifySpecificClient() ClientId=%d\n",
                 static_cast<int>(id));
        return;
    }
    // The function returns nothing, so a message for an empty slot is dropped and the caller
    // learns of it only from the trace.
    if (m_AppClient[id].IsRegistered()) {
        TraceSpecific(msg, id);
        m_AppClient[id].SetData(&msg, sizeof(IMM));
    } else {
        TRACE_CH(g_DriverChannel, 0, "VoipIoHandler::NotifySpecificClient() ClientId=%d\n",
                 static_cast<int>(id));
        TRACE_CH(g_DriverChannel, 0,
                 "WARNING: SetData (ID=%d): T=%d M=%d I=%d: Client is not registered!",
                 static_cast<int>(id), static_cast<int>(type), static_cast<int>(message),
                 static_cast<int>(info));
    }
}

void VoipIoHandler::TraceSpecific(const IMM& msg, ULONG id) {
    TRACE_CH(g_DriverChannel, 0, "VoipIoHandler::NotifySpecificClient() ClientId=%d\n",
             static_cast<int>(id));
    TRACE_CH(g_DriverChannel, 0, "SetData (ID=%d): T=%d M=%d I=%d", static_cast<int>(id),
             static_cast<int>(msg.Type), static_cast<int>(msg.Message), static_cast<int>(msg.Info));
}

void VoipIoHandler::NotifyCloseDevice(VoipIoHandler* handler) {
    // Returns quietly, where the broadcast itself would trace a warning for a null handler.
    if (handler == nullptr) return;
    IMM msg = MakeMessage(MSG_TYPE_HW_EVENT, NOTIFY_CLOSE_DEVICE, 0);
    NotifyVoipAppLayer(handler, &msg, sizeof(IMM));
}

void VoipIoHandler::ReportSnapshot(ULONG id) {
    // The link can change while this runs, so it is read once and the null test and the call use
    // the same pointer.
    VoIPSMWrapper* wrapper = m_pWrapper;
    if (wrapper == nullptr) return;
    SmSnapshot snapshot;
    // With no snapshot, as when the state machine is stopped, the client gets none of the messages
    // below rather than invented states.
    if (!wrapper->GetSnapshot(&snapshot)) return;
    TRACE_CH(g_DriverChannel, 0, "VoipIoHandler: Reporting SM Snapshot to specific app (ID#%d)",
             static_cast<int>(id));
    NotifySpecificClient(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, snapshot.HookState, id);
    // At most one line message is sent per snapshot: state 1 gives NOTIFY_PSTN_INUSE 0, state 2
    // gives NOTIFY_PSTN_NOLINE 1.
    switch (snapshot.LineState) {
        case LS_Error:
            NotifySpecificClient(MSG_TYPE_HW_EVENT, NOTIFY_JACK_SWAP, 0, id);
            break;
        case LS_PstnLinePresent:
            NotifySpecificClient(MSG_TYPE_HW_EVENT, NOTIFY_PSTN_INUSE, 0, id);
            break;
        case LS_PstnLineNotPresent:
            NotifySpecificClient(MSG_TYPE_HW_EVENT, NOTIFY_PSTN_NOLINE, 1, id);
            break;
        // Both states send the same message, so the client learns that the line is busy but not
        // which of the two applies.
        case LS_PstnLineActive:
        case LS_PstnParallelPhoneActive:
            NotifySpecificClient(MSG_TYPE_HW_EVENT, NOTIFY_PSTN_INUSE, 1, id);
            break;
        // An unknown state, such as 7, leaves out the line message only; the VoIP state and the
        // ring still follow.
        default:
            TRACE_CH(g_DriverChannel, 0, "WARNING: Unknown Line State (%d)",
                     static_cast<int>(snapshot.LineState));
            break;
    }
    NotifySpecificClient(MSG_TYPE_HW_EVENT, NOTIFY_VOIP_STATE, snapshot.VoipState, id);
    // Bit 0 alone is the ring: Flags 3 sends 1, Flags 2 sends 0.
    NotifySpecificClient(MSG_TYPE_HW_EVENT, NOTIFY_PSTN_RING, snapshot.Flags & 1, id);
}

// ---- Links ----

void VoipIoHandler::RegisterStateMachine(VoIPSMWrapper* wrapper) {
    KIRQL old;
    KeAcquireSpinLock(&m_LinkLock, &old);
    m_pWrapper = wrapper;
    // Must stay under the lock. If the report came after the release, an agent stopping in between
    // would report 0 first and the stale 1 read here would arrive last.
    if (wrapper != nullptr) wrapper->ReportAgentRunning(m_AgentRunning);
    KeReleaseSpinLock(&m_LinkLock, old);
    TRACE_CH(g_DriverChannel, 0, "VoipIoHandler::RegisterStateMachine");
    // Only the tester is told, and only when a wrapper is set, not when the link is cleared. The
    // lock guards the link and the agent flag, so it is already released before the queue is used.
    if (wrapper != nullptr && m_AppClient[kTesterClient].IsRegistered()) {
        const IMM msg = MakeMessage(MSG_TYPE_HW_EVENT, SM_INITIALIZED, 0);
        m_AppClient[kTesterClient].SetData(&msg, sizeof(IMM));
    }
}

void VoipIoHandler::SetAgentRunning(ULONG running) {
    KIRQL old;
    KeAcquireSpinLock(&m_LinkLock, &old);
    // Stored even when no wrapper is linked: RegisterStateMachine passes the value on to the next
    // one.
    m_AgentRunning = running;
    VoIPSMWrapper* wrapper = m_pWrapper;
    // Runs at DISPATCH_LEVEL because the spin lock is held, so the report must not wait or touch
    // pageable memory, nor call back into a method that takes m_LinkLock.
    if (wrapper != nullptr) wrapper->ReportAgentRunning(running);
    KeReleaseSpinLock(&m_LinkLock, old);
}
