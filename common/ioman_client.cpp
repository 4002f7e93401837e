/*
 * Keeps one pipe connection alive and passes messages between it and the owner. Start builds the
 * bus, the bridge and the connection thread; RunPhases then steps through connecting, greeting,
 * watching and tearing down, and publishes its position in the atomic Phase. SendToAdapter reads
 * Phase and puts requests on the bus, from where the bridge carries them to the pipe; messages
 * from the service come back through the bus to OnServiceMessage, which calls the owner. Stop has
 * to end the thread before it frees the parts the thread works with.
 */
#include "common/ioman_client.h"

#include <new>

#include "common/ibus.h"
#include "common/ibus_imm.h"
#include "common/ibus_np_bridge.h"
#include "common/ibus_thread_impl.h"
#include "common/imm_names.h"
#include "common/jxenum.h"
#include "common/log.h"
#include "common/npipe.h"
#include "common/os_layer.h"
#include "common/os_thread.h"
#include "platform/win32/waitable.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace {

constexpr uint32_t kServiceNumber = 1000;

}  // namespace

// Everything one Start creates. It is value-initialised, so a pointer is null until its part
// exists, and Stop relies on that to unwind a half-finished Start. Pipe and Name belong to the
// connection thread, which makes them in its first phase and frees them before it ends; that
// thread also replaces Bridge after a lost connection.
struct IomanState {
    iBusImplementation Impl;
    iBus* Bus;
    iBusNPBridge* Bridge;
    iBusClient* Client;
    OsThread* Thread;
    NPipe* Pipe;
    char* Name;
    HANDLE Closed;  // set by the pipe when its connection ends
    std::atomic<uint32_t> Phase;
};

int IomanTranslateCode(uint32_t code, uint32_t* request) {
    // Indexed by the IOMAN_CODE_ constants, so the order must follow them: code 3 gives
    // NOTIFY_REGISTRY_CHANGES, code 6 the partial one, and code 7 is refused.
    static const uint32_t table[] = {
        VOIPIO_REGISTER_CLIENT,          VOIPIO_SEND_MESSAGE,      VOIPIO_GET_MESSAGES,
        NOTIFY_REGISTRY_CHANGES,         VOIPIO_UNREGISTER_CLIENT, VOIPIO_SM_DEBUG,
        NOTIFY_PARTIAL_REGISTRY_CHANGES,
    };
    if (code >= sizeof table / sizeof table[0]) {
        if (request != nullptr) *request = 0;
        return 0;
    }
    if (request != nullptr) *request = table[code];
    return 1;
}

// Client index 5 stands for none: Start accepts 0 to 4 and puts 5 back when it fails.
CIomanClient::CIomanClient()
    : m_State(nullptr),
      m_Callback(nullptr),
      m_User(nullptr),
      m_ClientIndex(5),
      m_LowCost(1),
      m_DeviceInfoValid(0) {}

CIomanClient::~CIomanClient() {
    // Too late for a subclass that overrides OnConnected, since its members are already destroyed
    // here; hence the rule that it stops the client itself.
    Stop();
}

uint32_t CIomanClient::Phase() const {
    return m_State != nullptr ? m_State->Phase.load() : IOMAN_PHASE_INIT;
}

int CIomanClient::Start(IomanImmCallback callback, uint32_t client_index, void* user) {
    // A client that is already started refuses a second Start until Stop has cleared m_State.
    if (callback == nullptr || client_index > 4 || m_State != nullptr) return 0;
    m_State = new (std::nothrow) IomanState{};
    if (m_State == nullptr) return 0;
    // Set before the bus client and the thread exist, because both read these members from other
    // threads as soon as they run.
    m_Callback = callback;
    m_User = user;
    m_ClientIndex = client_index;
    IomanState* s = m_State;
    // The chain ends at the first failure and leaves the later pointers null, so Stop frees only
    // the objects that were made.
    bool ok = iBusThreadImplCreate(&s->Impl, 100) == 0 &&
              (s->Bus = iBusCreate(s->Impl)) != nullptr && iBusInit(s->Bus) == 1 &&
              (s->Bridge = iBusNPBridgeCreate()) != nullptr &&
              (s->Closed = OsEventCreate()) != nullptr;
    if (ok) {
        // Client number in the high half, service number in the low half: index 3 gives
        // 0x000303E8. Messages to the service use the halves swapped, 0x03E80003.
        const uint32_t own = (client_index << 16) | kServiceNumber;
        iBusClientRecord record{this, &CIomanClient::OnServiceMessage};
        s->Client = iBusRegisterClient(s->Bus, &record, &own, 1);
        // Stored in the state before the thread starts, because RunPhases fetches its stop event
        // through s->Thread.
        s->Thread = OsThreadCreate();
        ok = s->Client != nullptr && s->Thread != nullptr &&
             OsThreadStart(s->Thread, &CIomanClient::ThreadProc, this) == 0;
    }
    if (!ok) {
        Stop();
        m_ClientIndex = 5;
        return 0;
    }
    return 1;
}

void CIomanClient::Stop() {
    IomanState* s = m_State;
    if (s == nullptr) return;
    // Cleared first, so that messages dispatched during the teardown find no callback and are
    // dropped.
    m_Callback = nullptr;
    m_User = nullptr;
    // The thread goes first: RunPhases uses the bridge, the bus and the Closed event released
    // below, and frees the pipe and the name itself on its way out.
    if (s->Thread != nullptr) OsThreadFree(s->Thread);
    if (s->Client != nullptr) iBusUnregisterClient(s->Bus, s->Client);
    // Freed before the bus it was started on.
    if (s->Bridge != nullptr) iBusNPBridgeFree(s->Bridge);
    if (s->Bus != nullptr) {
        iBusDeinit(s->Bus);
        iBusDestroy(s->Bus);
    }
    iBusThreadImplDestroy(&s->Impl);
    if (s->Closed != nullptr) OsCloseHandle(s->Closed);
    delete s;
    m_State = nullptr;
}

// With an imm the request travels as an IMM message and value is not used; without one, value goes
// as the second parameter of a generic message.
int CIomanClient::SendToAdapter(uint32_t value, uint32_t code, const IMM* imm) {
    IomanState* s = m_State;
    if (s == nullptr) return 0;
    uint32_t request = 0;
    if (!IomanTranslateCode(code, &request)) {
        LogMessage("IOMAN: WARNING: Can not translate Internal Code (%d) to IOCTL",
                   static_cast<int>(code));
        return 0;
    }
    const uint32_t to_service = (kServiceNumber << 16) | m_ClientIndex;
    // Sampled once. A connection lost after this point is not noticed here, so a result of 1 says
    // only that the bus took the message.
    const bool connected = s->Phase.load() == IOMAN_PHASE_CONNECTED;
    if (imm != nullptr) {
        // Logged before the connection is considered, so this line also appears for a refused
        // request; the line after it tells the outcome.
        LogMessage("IOMAN: %d: Event to Adapter: %s, Info = 0x%x", static_cast<int>(m_ClientIndex),
                   FormatImmEventName(imm->Type, imm->Message).c_str(), imm->Info);
        if (connected && iBusPostIMM(s->Bus, to_service, VADOV_IBUS_ID_IMM, &request, imm) == 1) {
            LogMessage("IOMAN: IMM Message sent to Bus");
            return 1;
        }
        LogMessage("IOMAN: WARNING: Can not send IMM Message to Service");
        return 0;
    }
    const uint32_t params[4] = {request, value, 0, 0};
    if (connected && iBusSendMessage(s->Bus, to_service, VADOV_IBUS_ID_GENERIC_MESSAGE, params, 4,
                                     nullptr, 0, nullptr) == 1) {
        LogMessage("IOMAN: non-IMM Message sent to Bus");
        return 1;
    }
    LogMessage("IOMAN: WARNING: Can not send non-IMM Message to Service");
    return 0;
}

int CIomanClient::IsAdapterPresent() {
    if (Phase() != IOMAN_PHASE_CONNECTED) return 0;
    // Each call opens its own enumerator connection, so the count is fresh but the caller may wait
    // for the reply. A null client needs no check: it counts as 0 adapters and closes as a no-op.
    JxEnumClient* client = JxEnumOpen();
    const uint32_t count = JxEnumGetAdapterCount(client);
    JxEnumClose(client);
    return count > 0 ? 1 : 0;
}

void CIomanClient::OnServiceMessage(iBusMessage* message, void* user) {
    auto* self = static_cast<CIomanClient*>(user);
    const iBusMessageHeader& h = message->Header;
    LOG_TRACE("IOMAN: Message Received from iBus (Data = %d bytes)", static_cast<int>(h.Size) - 28);
    // Loaded once, so that the null checks and the calls below use the same pointer even if Stop
    // clears the member in between.
    IomanImmCallback callback = self->m_Callback;
    void* const owner = self->m_User;
    switch (h.Id) {
        case VADOV_IBUS_ID_ADAPTOR_INFO:
            // Stored before the valid flag, so a reader that sees DeviceInfoValid as 1 also finds
            // the value that came with it.
            self->m_LowCost = h.Param0 != 0 ? 1 : 0;
            self->m_DeviceInfoValid = 1;
            LogMessage("IOMAN: Adaptor Info received: LowCost=%d",
                       static_cast<int>(self->m_LowCost.load()));
            break;
        case VADOV_IBUS_ID_GENERIC_MESSAGE:
            LogMessage("IOMAN: WARNING: Unexpected VADOV_IBUS_ID_GENERIC_MESSAGE received");
            break;
        case VADOV_IBUS_ID_IMM: {
            IMM imm;
            if (!iBusInterMessageConvertBusToIMM(message, &imm, nullptr)) {
                LogMessage("IOMAN: WARNING: Can not convert iBusMessage =>IMM");
                break;
            }
            if (callback == nullptr) break;
            // For a key digit the log gets a literal x in place of Info, which keeps the digit out
            // of the log; the callback still receives the real value.
            if (ImmInfoIsKeyDigit(imm.Type, imm.Message, imm.Info)) {
                LogMessage("IOMAN: %d: Event from Adapter: %s, Info = x",
                           static_cast<int>(self->m_ClientIndex),
                           FormatImmEventName(imm.Type, imm.Message).c_str());
            } else {
                LogMessage("IOMAN: %d: Event from Adapter: %s, Info = 0x%x",
                           static_cast<int>(self->m_ClientIndex),
                           FormatImmEventName(imm.Type, imm.Message).c_str(), imm.Info);
            }
            // The IMM lives on this stack frame, so the owner must copy what it needs before
            // returning.
            callback(&imm, sizeof(IMM), owner);
            break;
        }
        case VADOV_IBUS_ID_DEVICE_PRESENT: {
            if (callback == nullptr) break;
            LogMessage("IOMAN: Device Present received. IsPresent=%d", static_cast<int>(h.Param0));
            if (h.Param0 == 0) {
                LogMessage("IOMAN: MSG_TYPE_HW_EVENT:NOTIFY_CLOSE_DEVICE will be emulated");
                // The owner gets a vanished device as an ordinary close event, with all other
                // fields zero, and needs no second path for it. A nonzero Param0 is only logged.
                IMM imm = mirel::protocol::ImmZero();
                imm.Type = MSG_TYPE_HW_EVENT;
                imm.Message = NOTIFY_CLOSE_DEVICE;
                callback(&imm, sizeof(IMM), owner);
                // Cleared after the callback, so the owner still sees the old flag while handling
                // the event. The next adaptor info sets it again.
                self->m_DeviceInfoValid = 0;
            }
            break;
        }
        default:
            LogMessage("IOMAN: WARNING: Unknown private message received (ID=%d)",
                       static_cast<int>(h.Id));
            break;
    }
}

namespace {

// Ends the wait of the connected phase early; user is the Closed event that RunPhases registered
// with this callback.
void OnPipeClosed(NPipe*, void* user) {
    OsEventSet(static_cast<HANDLE>(user));
}

}  // namespace

void CIomanClient::ThreadProc(void* argument) {
    static_cast<CIomanClient*>(argument)->RunPhases();
}

// Each pass runs one phase and picks the next. A normal run goes 0, 1, 2, 3, and a lost connection
// adds 4 and then 1 again. Pauses wait on the stop event, so a stop request cuts them short.
void CIomanClient::RunPhases() {
    IomanState* s = m_State;
    HANDLE stop = OsThreadGetStopEvent(s->Thread);
    const uint32_t to_service = (kServiceNumber << 16) | m_ClientIndex;
    for (;;) {
        const uint32_t phase = s->Phase.load();
        uint32_t next = phase;
        uint32_t sleep_ms = 0;
        switch (phase) {
            case IOMAN_PHASE_INIT:
                // The null checks keep whichever part was already made, so a retry creates only
                // the missing one.
                if (s->Pipe == nullptr) s->Pipe = NPipeCreate();
                if (s->Name == nullptr) s->Name = NPipeMakeName(nullptr, "VADOV\\IOMAN");
                if (s->Pipe != nullptr && s->Name != nullptr) {
                    NPipeSetClosedCallback(s->Pipe, &OnPipeClosed, s->Closed);
                    next = IOMAN_PHASE_CONNECT;
                } else {
                    sleep_ms = 20;
                }
                break;
            case IOMAN_PHASE_CONNECT: {
                int connected = 0;
                // Must come before the connect: a signal left by the previous connection would cut
                // the later wait short, while a reset afterwards could erase the end of the new
                // one.
                OsEventReset(s->Closed);
                NPipeConnect(s->Pipe, s->Name, &connected);
                if (connected) {
                    next = IOMAN_PHASE_HELLO;
                } else {
                    sleep_ms = 20;
                }
                break;
            }
            case IOMAN_PHASE_HELLO: {
                uint32_t room = 0;
                NPipeGetWriteSpace(s->Pipe, &room);
                if (room < 4) {
                    sleep_ms = 20;
                    break;
                }
                uint8_t hello[4];
                // Written before the bridge starts, because from then on the bridge uses the same
                // pipe and its frames could get ahead of the index.
                mirel::le::Put32(hello, m_ClientIndex);
                uint32_t n = 4;
                NPipeWrite(s->Pipe, hello, &n);
                next = iBusNPBridgeStart(s->Bridge, s->Bus, &to_service, 1, s->Pipe) == 1
                           ? IOMAN_PHASE_CONNECTED
                           : IOMAN_PHASE_DISCONNECT;
                break;
            }
            case IOMAN_PHASE_CONNECTED: {
                int connected = 0;
                NPipeIsConnected(s->Pipe, &connected);
                if (!connected) {
                    next = IOMAN_PHASE_DISCONNECT;
                } else {
                    // The 500 ms pass, cut short by the end of the connection.
                    HANDLE wait[2] = {stop, s->Closed};
                    // The result is not needed: a stop is checked after the switch, and the end of
                    // the connection by NPipeIsConnected on the next pass.
                    WaitForMultipleObjects(2, wait, FALSE, 500);
                }
                break;
            }
            case IOMAN_PHASE_DISCONNECT:
            default:
                // The bridge stops before the pipe it works on is disconnected.
                iBusNPBridgeStop(s->Bridge);
                NPipeDisconnect(s->Pipe);
                // Nothing of the old connection goes out on the next one.
                iBusNPBridgeFree(s->Bridge);
                s->Bridge = iBusNPBridgeCreate();
                // Without a new bridge the phase stays the same, and the next pass tries again
                // after the pause.
                next = s->Bridge != nullptr ? IOMAN_PHASE_CONNECT : IOMAN_PHASE_DISCONNECT;
                sleep_ms = 20;
                break;
        }
        if (next != phase) {
            // Stored before OnConnected runs, because SendToAdapter reads it; an override that
            // sends at once would otherwise be refused.
            s->Phase.store(next);
            LogMessage("IOMAN: Phase: %d => %d", static_cast<int>(phase), static_cast<int>(next));
            if (next == IOMAN_PHASE_CONNECTED) OnConnected();
        }
        if (OsThreadIsStopRequested(s->Thread)) break;
        if (sleep_ms > 0) OsWaitObject(stop, sleep_ms);
    }
    LogMessage("IOMAN: Thread Stop Signal detected");
    // The pipe is released here and not in Stop, since only this thread works with it. The bridge
    // is stopped first; Stop frees it later.
    if (s->Pipe != nullptr) {
        if (s->Bridge != nullptr) iBusNPBridgeStop(s->Bridge);
        NPipeDisconnect(s->Pipe);
        NPipeFree(s->Pipe);
        s->Pipe = nullptr;
    }
    OsFree(s->Name);
    s->Name = nullptr;
    LogMessage("IOMAN: Thread Proc Exited");
}
