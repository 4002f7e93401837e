/*
 * Translates between EyeBeam and the state machine. The engine reports attach, detach and incoming
 * data by calling the OnApiServer methods; call words step the shared m_Call record, and an
 * accepted step goes on to the state machine. In the other direction, keys, the hook and call
 * events pass through SendEventToEyeBeam, which encodes them and hands them back to the engine.
 * The engine must therefore exist for as long as events can arrive from either side.
 */
#include "agent/eyebeam_api_client.h"

#include "agent/eyebeam_message_engine.h"
#include "common/imm_names.h"
#include "common/log.h"
#include "protocol/imm_codes.h"

namespace {

uint32_t ReadU32(const uint8_t* p) {
    // Built byte by byte, lowest first, so neither alignment nor the host's byte order matters: 04
    // 00 00 00 gives 4. The casts keep the top byte from being shifted into the sign bit of an
    // int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

CEyebeamApiClient::CEyebeamApiClient() {
    m_pEngine = new CEyebeamMessageEngine(this);
    // Both pointers name the same engine: the base class uses this one, while m_pEngine keeps the
    // derived type and is the one deleted.
    m_pMessageEngine = m_pEngine;
    SetSoftphoneName("EyeBeam");
}

CEyebeamApiClient::~CEyebeamApiClient() {
    // Nothing may call into this client while it is taken apart.
    CIomanClient::Stop();
    // Cleared before the delete, since the base class destructor still runs after this one and
    // must not find a deleted engine.
    m_pMessageEngine = nullptr;
    delete m_pEngine;
    m_pEngine = nullptr;
}

void CEyebeamApiClient::Run() {
    m_pEngine->DiscoverApiServer();
}

void CEyebeamApiClient::SendEventToEyeBeam(uint32_t type, uint32_t event, uint32_t info) {
    AddLogLine(FormatLog("EventType: 0x%x, Event:0x%x, Info:0x%x", type, event, info).c_str(),
               DIR_TO_SOFTPHONE);
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = type;
    imm.Message = event;
    imm.Info = info;
    // The buffer is on the stack, so the receiver has to be done with it by the time
    // DispatchMessageToSoftphone returns.
    uint8_t bytes[mirel::protocol::kImmSize];
    mirel::protocol::ImmEncode(imm, bytes);
    COPYDATASTRUCT cds{};
    cds.dwData = 0;
    cds.cbData = sizeof bytes;
    cds.lpData = bytes;
    m_pEngine->DispatchMessageToSoftphone(&cds);
}

void CEyebeamApiClient::OnApiServerAttach() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    AttachAndConnect();
}

void CEyebeamApiClient::OnApiServerConnect() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    SetConnectionStatus(STATUS_SOFTPHONE_CONNECTED, 0, 0);
    // Devices found earlier are kept across a reconnect; the registry name is loaded only when
    // there are none.
    if (!m_AudioDevices.AreDevicesFound()) m_AudioDevices.LoadDeviceName(GetAdapterKey().c_str());
    LogMessage("CEyebeamApiClient::OnApiServerConnect() NotifyAgentStatus, AgentConnectedToVoip");
    SendAgentStatus(AgentConnectedToVoip);
}

void CEyebeamApiClient::OnApiServerDetach() {
    SetConnectionStatus(0, STATUS_SOFTPHONE_ATTACHED, 0);
    // A detach includes a disconnect, so the state machine hears AgentDisconnectedFromVoip without
    // a separate word from EyeBeam. It comes before the calls are ended because it reads the call
    // state to decide whether to stop the ringing.
    OnApiServerDisconnect();
    EndCallsOfTheSoftphone();
    SetAudioDevice(0);
}

void CEyebeamApiClient::OnApiServerDisconnect() {
    if (m_Call.State.load() == CALL_STATUS_RINGING) StopRingIndication();
    SetAudioDevice(0);
    SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
    LogMessage(
        "CEyebeamApiClient::OnApiServerDisconnect()  NotifyAgentStatus, "
        "AgentDisconnectedFromVoip");
    SendAgentStatus(AgentDisconnectedFromVoip);
    // Ends the window check the engine started on attach, so a vanished window is not reported
    // again every period.
    m_pEngine->StopTimer(EYEBEAM_TIMER_WINDOW_CHECK);
}

// EyeBeam is given no device.
void CEyebeamApiClient::SetAudioDevice(int) {}

void CEyebeamApiClient::OnApiServerMessage(COPYDATASTRUCT* data) {
    // 8 bytes cover Type and Message, the two fields read below; Info is not read, so a shorter
    // block than a full IMM is enough.
    if (data == nullptr || data->lpData == nullptr || data->cbData < 8) return;
    const auto* bytes = static_cast<const uint8_t*>(data->lpData);
    const uint32_t type = ReadU32(bytes + mirel::protocol::kImmOffType);
    const uint32_t message = ReadU32(bytes + mirel::protocol::kImmOffMessage);
    bool forward = false;
    // What this word's own step did: the state machine hears the state and
    // id it produced, whatever the adapter's thread does to the record next.
    CallStep step;
    if (type == MSG_TYPE_CALL_EVENT) {
        // A late word of a call the agent ended goes no further.
        if (message == CALL_STATUS_RINGING) {
            // Ringing opens a call, so it sets the id as well as the state; the later words only
            // move the state of the call already in the record.
            forward = m_Call.SwitchCall(EYEBEAM_CALL_ID, CALL_STATUS_RINGING, &step);
        } else if (message == CALL_STATUS_INPROGRESS) {
            forward = m_Call.SwitchState(CALL_STATUS_INPROGRESS, &step);
        } else if (static_cast<int32_t>(message) <= static_cast<int32_t>(CALL_STATUS_CANCELLED)) {
            // Takes the remaining codes up to 13. What is forwarded is the resulting state, not
            // the word: 13 during ringing reaches the state machine as 9, and 1 during ringing as
            // an unchanged 4. Words such as 14 or 100 do not get here.
            forward = m_Call.SwitchState(message, &step);
        }
    }
    std::string name;
    if (message == EUSBEvent_OffHook) {
        name = "EUSBEvent_OffHook";
    } else if (message == EUSBEvent_RingingOff) {
        name = "EUSBEvent_RingingOff";
        const uint32_t state = m_Call.State.load();
        LogMessage("EUSBEvent_RingingOff received: State = 0x%x", state);
        // The end of ringing depends on where the call stood: a call being routed becomes in
        // progress, a ringing one finished, and in other states nothing happens. The message type
        // is not checked but passed on, so type 3 with message 900 during ringing sends "3 9
        // 1000". As 900 is above the codes taken earlier, forward is still false and no second
        // event follows.
        if (state == CALL_STATUS_ROUTING || state == CALL_STATUS_RINGING) {
            CallStep off;
            if (m_Call.SwitchState(
                    state == CALL_STATUS_ROUTING ? CALL_STATUS_INPROGRESS : CALL_STATUS_FINISHED,
                    &off))
                SendToStateMachine(type, off.state, off.id, "", nullptr, nullptr);
        }
    } else {
        name = FormatImmEventName(MSG_TYPE_CALL_EVENT, message);
    }
    LogMessage("==>>Message From EyeBeam: Notify=%d, Type=%d, Event=%s, %d", forward ? 1 : 0,
               static_cast<int>(type), name.c_str(), static_cast<int>(message));
    if (forward) SendToStateMachine(type, step.state, step.id, "", nullptr, nullptr);
}

void CEyebeamApiClient::OnCallEvent(uint32_t status, uint32_t info) {
    if (status == CALL_STATUS_FINISHED) m_Call.Kind = 0;
    // An info of 0 keeps the event from EyeBeam, though a finished call has still cleared Kind
    // above. EyeBeam is sent the status with 0 in place of the info.
    if (info != 0) SendEventToEyeBeam(MSG_TYPE_CALL_EVENT, status, 0);
}

void CEyebeamApiClient::HandleDTMFKey(const IMM* imm) {
    const char key = static_cast<char>(imm->Info & 0xFF);
    // Without settings '*' is the send key.
    const char send_key = m_pSettings != nullptr ? m_pSettings->SendKey.load() : '*';
    const std::string dial = GetDialString();
    const uint32_t state = m_Call.State.load();
    const std::string name = FormatImmEventName(MSG_TYPE_HW_EVENT, imm->Message);
    AddLogLine(FormatLog("HwEvent: %s, %d", name.c_str(), static_cast<int>(imm->Info)).c_str(),
               DIR_FROM_SM);
    LogMessage("HandleDTMFKey: DTMF=%c (%02x), State=%d, nCallNumber=%d", key,
               static_cast<unsigned>(static_cast<uint8_t>(key)), static_cast<int>(state),
               static_cast<int>(dial.size()));
    const bool no_call = state == CALL_STATUS_UNKNOWN || state == CALL_STATUS_UNPLACED ||
                         state == CALL_STATUS_FAILED ||
                         (state >= CALL_STATUS_FINISHED && state <= CALL_STATUS_CANCELLED);
    // Two digits are needed before the send key dials. Keys 1, 2, * send 49, 50 and then the send
    // command; keys 1, * send 49 and 42, the star being treated as an ordinary key.
    if (dial.size() >= 2 && key == send_key) {
        ClearDialString();
        // The record is in routing, and the state machine told, before EyeBeam gets the send
        // command, so EyeBeam's replies meet a call that already exists. The digits went out as
        // they were typed and are not repeated.
        m_Call.SwitchCall(EYEBEAM_CALL_ID, CALL_STATUS_ROUTING);
        SendToStateMachine(MSG_TYPE_CALL_EVENT, m_Call.State.load(), EYEBEAM_CALL_ID, nullptr,
                           nullptr, nullptr);
        SendEventToEyeBeam(MSG_TYPE_HW_EVENT, NOTIFY_KEYPAD_EVENT, EYEBEAM_KEYPAD_SEND);
    } else if (dial.empty() && key == '*' && no_call) {
        // This tests for '*' itself, whichever send key is set, and only as the first key with no
        // call; during a call the star goes out as a tone.
        SendAgentStatus(AgentEnterVoicemailMode);
    } else {
        AppendDialString(key);
        SendEventToEyeBeam(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, static_cast<uint8_t>(key));
    }
}

void CEyebeamApiClient::OnHookState(const IMM* imm) {
    // Only Info 1 is passed to EyeBeam as on-hook; the base class handles either hook state
    // afterwards.
    if (imm->Info == 1)
        SendEventToEyeBeam(MSG_TYPE_HW_EVENT, NOTIFY_KEYPAD_EVENT, EYEBEAM_KEYPAD_ON_HOOK);
    CMirelApiClient::OnHookState(imm);
}
