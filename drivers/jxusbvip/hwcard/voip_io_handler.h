// VoipIoHandler: the application message queues of one adapter and the
// requests of its user-mode clients.
//
// Five client slots (0 agent, 1 monitor, 2 tester, 3 customer, 4 spare), each
// a Drv2AppPipe with a queue of 50 messages. Every message of the state
// machine (NotifyVoipAppLayer, the pfnCallbackToAgent of HWCardInterface with
// this handler as pIoContext) goes into the queue of every registered client
// and sets its event; the clients (through the adapter service) register,
// read and unregister with the request codes 0xF000000A-0xF0000011, and send
// messages that are routed to the state machine, to the card and to other
// clients' queues.
//
// Each slot is bound to the handle (file object) that registered it: a
// request naming a client registered through another handle (read,
// unregister, register over it, send as it) is refused with
// STATUS_ACCESS_DENIED.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/hwcard/drv2app_pipe.h"
#include "drivers/jxusbvip/hwcard/voip_card_operations.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/spin_lock.h"
#include "protocol/imm.h"

constexpr ULONG kVoipClients = 5;
constexpr ULONG kAgentClient = 0;
constexpr ULONG kMonitorClient = 1;
constexpr ULONG kTesterClient = 2;
constexpr ULONG kCustomerClient = 3;
constexpr ULONG kSpareClient = 4;

// Who made a request: the file object of the handle it came through and the
// access mode of the requesting thread.
struct VoipRequester {
    PVOID FileObject = nullptr;
    KPROCESSOR_MODE RequestorMode = UserMode;
};

class VoipIoHandler {
  public:
    VoipIoHandler();
    ~VoipIoHandler();
    VoipIoHandler(const VoipIoHandler&) = delete;
    VoipIoHandler& operator=(const VoipIoHandler&) = delete;

    // ---- Registration (PASSIVE_LEVEL) ----
    // Registers client id for who with its event. Ids above 4:
    // STATUS_INVALID_PARAMETER. For the agent (id 0) the state machine is
    // told that the agent runs only when the slot really registered. first:
    // the queue's first message (Drv2AppPipe::RegisterIoClient).
    NTSTATUS RegisterIoClient(ULONG id, HANDLE event, const VoipRequester& who,
                              const IMM* first = nullptr);
    // The form that takes the event as a plain 32-bit value.
    NTSTATUS RegisterIoClient(ULONG id, ULONG event, const VoipRequester& who,
                              const IMM* first = nullptr);
    // Unregisters client id for who; for the agent the state machine is told
    // that the agent stopped (unless the request is refused).
    NTSTATUS UnregisterIoClient(ULONG id, const VoipRequester& who);
    void UnregisterAllIoClient();
    // Unregisters every client registered through fileObject (its handle
    // closed).
    void ReleaseRequester(PVOID fileObject);

    // ---- Reading ----
    // One message of client id into out; *length = 620 or 0.
    NTSTATUS QueryDriverData(IMM* out, ULONG* length, ULONG id, const VoipRequester& who);

    // ---- Messages to the clients ----
    static void NotifyVoipAppLayer(PVOID context, IMM* msg, ULONG size);
    void NotifySpecificClient(ULONG type, ULONG message, ULONG info, ULONG id);
    static void NotifyCloseDevice(VoipIoHandler* handler);
    void ReportSnapshot(ULONG id);

    // ---- Links ----
    // The card's wrapper while the card is open (none when it closes). The
    // wrapper's change and the agent's (SetAgentRunning) are each one step
    // with their report to the state machine: the state machine hears the
    // agent's last state, whichever comes second. Up to DISPATCH_LEVEL.
    void RegisterStateMachine(VoIPSMWrapper* wrapper);
    void SetAgentRunning(ULONG running);
    void SetHWCard(cVoIPCardOperations* card) { m_pCard = card; }
    ULONG AgentRunning() const { return m_AgentRunning; }

    // ---- Requests (PASSIVE_LEVEL, in the requesting thread) ----
    // The card's request entry: buffer holds one IoctlRequestHeader and its
    // Length data bytes (bufferLength bytes in all). Serves the codes
    // 0xF000000A-0xF0000011 and rewrites the header's Length where a code
    // produces data; the result becomes the header's Status.
    NTSTATUS HandleCardIoQuery(UCHAR* buffer, ULONG bufferLength, const VoipRequester& who);
    // The queue's side of the codes (all but NOTIFY_PARTIAL_REGISTRY_CHANGES).
    NTSTATUS HandleIoQuery(UCHAR* buffer, ULONG bufferLength, const VoipRequester& who);
    // Hardware queries, monitor and production-test commands and card
    // properties of clients 1, 2 and 3.
    void HandleClientMessage(IMM* msg, ULONG length, ULONG id);

    // For tests and the benchmark: a slot.
    Drv2AppPipe& Client(ULONG id) { return m_AppClient[id]; }

  private:
    NTSTATUS RegisterSlot(ULONG id, HANDLE event, const VoipRequester& who);
    NTSTATUS SendMessage(const UCHAR* wire, ULONG id, const VoipRequester& who);
    NTSTATUS Register(ULONG id, ULONG length, const UCHAR* data, ULONG param2,
                      const VoipRequester& who);
    void HandleHwEvent(const IMM& msg, ULONG id);
    void HandleMonitorEvent(const IMM& msg);
    void HandlePtEvent(const IMM& msg, ULONG id);
    void HandleApiMessage(const IMM& msg, ULONG id);
    // A record cleared to zero with its three numbers set.
    static IMM MakeMessage(ULONG type, ULONG message, ULONG info);
    // The trace of a message for client id alone.
    static void TraceSpecific(const IMM& msg, ULONG id);
    // Sends client id a reply record.
    void Reply(const IMM& reply, ULONG id);

    Drv2AppPipe m_AppClient[kVoipClients];
    // Set and cleared by Plug and Play (the card's open and close), read by
    // request threads and the tick: whole. Changed under m_LinkLock.
    std::atomic<VoIPSMWrapper*> m_pWrapper;
    cVoIPCardOperations* m_pCard;
    // Written by request threads under m_LinkLock, read by any.
    std::atomic<ULONG> m_AgentRunning;
    KSPIN_LOCK m_LinkLock;
};
