/*
 * Drives TelTel through a wrapper library and turns its callbacks into call events for the state
 * machine. A poll timer asks whether TelTel is ready and attaches or detaches to suit. Ring and
 * call callbacks only post a code to the engine, and ParseIncommingEvent acts on such codes; in
 * the other direction OnCallEvent carries the state machine's decisions to TelTel. Keys from the
 * telephone gather in a dial string until the send key places the call. These paths share the call
 * record m_Call and the flags m_CallOpen and m_Dialled.
 */
#include "agent/teltel_api_client.h"

#include "agent/teltel_message_engine.h"
#include "common/imm_names.h"
#include "common/log.h"
#include "platform/clock/clock.h"
#include "protocol/imm_codes.h"

namespace {

// Nanoseconds in a millisecond, the unit m_Pause takes: 500 * kMs is half a second.
constexpr int64_t kMs = 1'000'000;

// True for the states in which no call is up. The last test is a range, so it relies on the
// numeric order of the status constants from FINISHED to CANCELLED.
bool NoCallUp(uint32_t state) {
    return state == CALL_STATUS_UNKNOWN || state == CALL_STATUS_UNPLACED ||
           state == CALL_STATUS_FAILED ||
           (state >= CALL_STATUS_FINISHED && state <= CALL_STATUS_CANCELLED);
}

}  // namespace

CTelTelApiClient::CTelTelApiClient() {
    LogMessage("CTelTelApiClient::CTelTelApiClient()");
    m_pEngine = new CTelTelMessageEngine(this);
    m_pMessageEngine = m_pEngine;
    m_pWrapper = std::make_unique<CTelTelApiWrapper>();
    m_Pause = [](int64_t ns) { mirel::clock::SleepNs(ns); };
    SetSoftphoneName("TelTel");
    LogMessage("CTelTelApiClient::CTelTelApiClient");
}

CTelTelApiClient::~CTelTelApiClient() {
    LogMessage("CTelTelApiClient::~CTelTelApiClient()");
    // Nothing may call into this client while it is taken apart.
    CIomanClient::Stop();
    // The poll goes first, so that no SendPing asks a wrapper that is being disconnected.
    m_pEngine->StopTimer(TELTEL_TIMER_POLL);
    m_pWrapper->Disconnect();
    m_pWrapper->SetEventReceiver(nullptr);
    // A callback already running when the receiver was removed would still post through m_pEngine,
    // so the engine is deleted only after this two-second wait.
    m_Pause(2000 * kMs);
    // This is the same object as m_pEngine, seen through the base pointer; it is cleared and not
    // deleted, or the engine would be freed twice.
    m_pMessageEngine = nullptr;
    delete m_pEngine;
    m_pEngine = nullptr;
    // The worker's callback calls SetAudioDevice, which uses m_pWrapper, so the worker has to end
    // before the wrapper is released.
    StopAudioDeviceWorker();
    m_pWrapper.reset();
}

void CTelTelApiClient::Init(IAgentOwnerDialog* dialog, const char* adapter_key) {
    LogMessage("CTelTelApiClient::Init");
    CMirelApiClient::Init(dialog, adapter_key);
    m_pWrapper->SetHWND(m_pEngine->GetSafeHwnd());
    m_pWrapper->Connect();
    m_pWrapper->SetEventReceiver(this);
}

void CTelTelApiClient::Run() {
    LogMessage("CTelTelApiClient::Run");
    m_pEngine->DiscoverApiServer();
}

void CTelTelApiClient::OnEngineTimer(uintptr_t id) {
    if (id == TELTEL_TIMER_POLL) SendPing();
}

// Each poll passes on the present state, not a change. The two handlers return early when the
// client is already in that state, so a row of ready answers attaches once.
void CTelTelApiClient::SendPing() {
    const bool ready = m_pWrapper->IsTelTelReady();
    if (ready) {
        OnApiServerAttach();
    } else {
        OnApiServerDetach();
    }
    LogMessage("CTelTelApiClient::SendPing() - TelTel Client is %s", ready ? "READY" : "NOT READY");
}

void CTelTelApiClient::OnApiServerMessage(COPYDATASTRUCT*) {}

void CTelTelApiClient::OnApiServerAttach() {
    LogMessage("CTelTelApiClient::OnApiServerAttach()");
    // The adapter's going lets TelTel go (OnVoipAdapterDetach): while the
    // adapter is out the poll takes it no more; once it is back, the first
    // poll that finds TelTel ready attaches it again.
    if (IsAttached() || !(GetConnectionStatus() & STATUS_ADAPTER_PRESENT)) return;
    AttachAndConnect();
}

void CTelTelApiClient::OnApiServerDetach() {
    LogMessage("CTelTelApiClient::OnApiServerDetach()");
    if (!IsAttached()) return;
    // TelTel's disconnect ends the record: its call's end goes out first,
    // and nothing of that call is open afterwards.
    EndCallsOfTheSoftphone();
    m_CallOpen = false;
    m_Dialled = false;
    OnApiServerDisconnect();
    SetConnectionStatus(0, STATUS_SOFTPHONE_ATTACHED, 0);
}

void CTelTelApiClient::OnApiServerConnect() {
    LogMessage("CTelTelApiClient::OnApiServerConnect()");
    SetConnectionStatus(STATUS_SOFTPHONE_CONNECTED, 0, 0);
    if (!m_AudioDevices.AreDevicesFound()) m_AudioDevices.LoadDeviceName(GetAdapterKey().c_str());
    if (m_AudioDevices.AreDevicesFound()) {
        LogMessage("Setting audio device");
        SetAudioDevice(1);
    } else {
        LogMessage("Setting thread in order to find audio device");
        // The status below does not wait for this worker, so the connection may be announced
        // before the audio devices are registered.
        StartAudioDeviceWorker([this] {
            LogMessage("CTelTelApiClient::SetAudioDeviceThreadProc()");
            SetAudioDevice(1);
        });
    }
    LogMessage("CTelTelApiClient::OnApiServerConnect()  NotifyAgentStatus, AgentConnectedToVoip");
    SendAgentStatus(AgentConnectedToVoip);
}

// Clears only the connected flag; OnApiServerDetach takes away the attached flag after this
// returns.
void CTelTelApiClient::OnApiServerDisconnect() {
    SetAudioDevice(0);
    StopRingIndication();
    m_Call.SwitchState(CALL_STATUS_FINISHED);
    ClearDialString();
    SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
    LogMessage(
        "CTelTelApiClient::OnApiServerDisconnect()  NotifyAgentStatus, AgentDisconnectedFromVoip");
    SendAgentStatus(AgentDisconnectedFromVoip);
}

void CTelTelApiClient::OnVoipAdapterAttach() {
    CMirelApiClient::OnVoipAdapterAttach();
    SendAgentStatus(AgentPlaybackIsStartedAfterAnswer);
}

// TelTel's window can only be raised from here; a zero asks for nothing.
void CTelTelApiClient::ShowSoftphoneWindow(int show) {
    if (show) m_pWrapper->BringToTop();
}

void CTelTelApiClient::SetAudioDevice(int enable) {
    if (enable == 0) {
        m_pWrapper->UnRegAudioDevices();
        return;
    }
    // Each name is tested by itself, so a missing capture device does not keep the playback device
    // from being registered.
    if (const std::string capture = m_AudioDevices.GetCaptureDeviceName(); !capture.empty())
        SetAudioIn(capture.c_str());
    if (const std::string playback = m_AudioDevices.GetPlaybackDeviceName(); !playback.empty())
        SetAudioOut(playback.c_str());
}

void CTelTelApiClient::SetAudioIn(const char* name) {
    const int result = m_pWrapper->RegAudioDevices(name);
    LogMessage("CTelTelApiClient::SetAudioIn(%s) returned %d", name != nullptr ? name : "", result);
}

// The wrapper's registration takes a name and no direction, so playback goes the same way as
// capture, and the log shows SetAudioIn for both.
void CTelTelApiClient::SetAudioOut(const char* name) {
    SetAudioIn(name);
}

// Like the three callbacks after it, this only posts a code, which keeps the work on the record,
// the icons and the state machine out of the library's callback. The argument is not used.
void CTelTelApiClient::NotifyRingStart(int) {
    m_pEngine->PostLibraryEvent(TELTEL_VOIP_IN_START_RING);
}
void CTelTelApiClient::NotifyRingStop(int) {
    m_pEngine->PostLibraryEvent(TELTEL_VOIP_IN_STOP_RING);
}
void CTelTelApiClient::NotifyCallStart(int) {
    m_pEngine->PostLibraryEvent(TELTEL_VOIP_IN_CALL_START);
}
void CTelTelApiClient::NotifyCallEnd(int) {
    m_pEngine->PostLibraryEvent(TELTEL_VOIP_IN_CALL_END);
}

// An incoming call runs START_RING to RINGING, STOP_RING to INPROGRESS and CALL_END to FINISHED,
// all under the one id TELTEL_CALL_ID. CALL_START changes no state.
void CTelTelApiClient::ParseIncommingEvent(int code) {
    LogMessage("CTelTelApiClient::ParseIncommingEvent");
    switch (code) {
        case TELTEL_VOIP_IN_START_RING: {
            LogMessage("CTelTelApiClient::ParseIncommingEvent - TELTEL_VOIP_IN_START_RING");
            m_Call.Kind = 1;
            m_Call.SwitchCall(TELTEL_CALL_ID, CALL_STATUS_RINGING);
            // Set before the event goes out: a finish coming back through OnCallEvent clears it,
            // and setting it afterwards could reopen that call.
            m_CallOpen = true;
            m_Dialled = false;
            SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, TELTEL_CALL_ID,
                               m_Call.CallerNumber().c_str(), m_Call.PartnerHandle().c_str(),
                               nullptr);
            break;
        }
        case TELTEL_VOIP_IN_STOP_RING:
            LogMessage("CTelTelApiClient::ParseIncommingEvent - TELTEL_VOIP_IN_STOP_RING");
            // A call ended meanwhile (the adapter's going hung it up before
            // this word was taken) is not brought back.
            if (!m_CallOpen.load()) break;
            m_Call.Kind = 1;
            m_Call.SwitchCall(TELTEL_CALL_ID, CALL_STATUS_INPROGRESS);
            StopRingIndication();
            ShowInCallIcon();
            SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_INPROGRESS, TELTEL_CALL_ID, nullptr,
                               nullptr, nullptr);
            break;
        case TELTEL_VOIP_IN_CALL_START:
            LogMessage("CTelTelApiClient::ParseIncommingEvent - TELTEL_VOIP_IN_CALL_START");
            break;
        case TELTEL_VOIP_IN_CALL_END:
            LogMessage("CTelTelApiClient::ParseIncommingEvent - TELTEL_VOIP_IN_CALL_END");
            m_Call.Kind = 0;
            StopRingIndication();
            ShowIdleIcon();
            ClearDialString();
            // A call dialled from the telephone is over too: the adapter's
            // going must not end it again (it could hang up TelTel's next).
            m_Dialled = false;
            // TelTel's call is over in the record whoever ended it, and the
            // state machine hears of it too, unless it finished the call
            // itself.
            m_Call.SwitchLiveCall(TELTEL_CALL_ID, CALL_STATUS_FINISHED);
            // The flag is read and cleared in one step, so two CALL_END codes in a row send a
            // single FINISHED.
            if (m_CallOpen.exchange(false)) {
                SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, TELTEL_CALL_ID,
                                   nullptr, nullptr, nullptr);
            }
            break;
        default:
            break;
    }
    AddLogLine("", DIR_FROM_SOFTPHONE);
}

// Carries out the state machine's decisions on TelTel, with hold done by muting. The call id is
// ignored, since the wrapper's calls take none.
void CTelTelApiClient::OnCallEvent(uint32_t status, uint32_t) {
    switch (status) {
        case CALL_STATUS_INPROGRESS:
            m_pWrapper->Answer();
            break;
        case CALL_STATUS_LOCALHOLD:
            if (GetPhoneConnection() == 2 && m_Call.CallId.load() == 0 &&
                m_Call.State.load() == CALL_STATUS_INPROGRESS) {
                // With the connection moved from 2 to 1, HandleDTMFKey accepts the send key again,
                // which it refuses at 2.
                m_PhoneConnection = 1;
                // The voice mail's own call (id 0), not a ringing one
                // TelTel put in the record since the look.
                m_Call.SwitchLiveCall(0, CALL_STATUS_FINISHED);
                SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 0, nullptr, nullptr,
                                   nullptr);
            }
            m_pWrapper->Mute();
            break;
        case CALL_STATUS_FINISHED:
            // Cleared before the hang-up, so that a CALL_END following from it finds no open call
            // and reports nothing a second time.
            m_CallOpen = false;
            m_Dialled = false;
            // No call yet (id 0), in one step with the look: TelTel's ringing
            // may put one in the record meanwhile.
            m_Call.SwitchStateOf(0, CALL_STATUS_FINISHED);
            m_Call.Kind = 0;
            StopRingIndication();
            m_pWrapper->Hangup();
            break;
        case CALL_STATUS_OFFHOLD:
            m_pWrapper->UnMute();
            break;
        default:
            break;
    }
}

// Takes one key at a time. The dialling step has to come before the branches below, because they
// empty the dial string it tests.
void CTelTelApiClient::HandleDTMFKey(const IMM* imm) {
    const char key = static_cast<char>(imm->Info & 0xFF);
    // Without settings '*' is the send key as well as the voice mail key. After "12*" the dialling
    // step runs first, and the string is cleared only after the voice mail test, which needs it
    // empty; a lone '*' skips dialling and may enter voice mail.
    const char send_key = m_pSettings != nullptr ? m_pSettings->SendKey.load() : '*';
    const uint32_t connection = GetPhoneConnection();
    const uint32_t state = m_Call.State.load();
    if ((connection == 0 || connection == 1) && key == send_key &&
        (state == CALL_STATUS_FAILED || state >= CALL_STATUS_FINISHED) &&
        !GetDialString().empty()) {
        LogMessage("CTelTelApiClient::HandleDTMFKey - Calling m_pTelTelAPIWrapper->Call()");
        m_pWrapper->Call();
        IndicateRinging();
        m_Call.SetCallId(TELTEL_CALL_ID);
        m_CallOpen = true;
        // Up until the state machine finishes it, TelTel ends it or the
        // handset goes on hook (the adapter's going ends it); the call
        // record stays as it is.
        m_Dialled = true;
        SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_ROUTING, TELTEL_CALL_ID, nullptr,
                           nullptr, nullptr);
        LogMessage("CTelTelApiClient::HandleDTMFKey - Sending CALL_STATUS_ROUTING to StateMachine");
        // INPROGRESS follows on time alone: nothing here asks TelTel whether the other side has
        // answered. The wait also holds up whoever called this method.
        m_Pause(500 * kMs);
        SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_INPROGRESS, TELTEL_CALL_ID, nullptr,
                           nullptr, nullptr);
        LogMessage(
            "CTelTelApiClient::HandleDTMFKey - Sending CALL_STATUS_INPROGRESS to StateMachine");
    }
    if (key == '*') {
        // Connection 2 is the voice mail: '*' ends its call, which has id 0, and puts the
        // connection back to 0.
        if (GetPhoneConnection() == 2) {
            SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 0, nullptr, nullptr,
                               nullptr);
            m_PhoneConnection = 0;
            ClearDialString();
            m_Call.SwitchState(CALL_STATUS_FINISHED);
        } else if (GetDialString().empty() && NoCallUp(m_Call.State.load())) {
            SendAgentStatus(AgentEnterVoicemailMode);
        }
        ClearDialString();
    } else if (key >= '0' && key <= '9') {
        AppendDialString(key);
    } else {
        // Any other key drops what was typed, so with '*' as the send key "12#" leaves an empty
        // string and the number starts afresh.
        ClearDialString();
    }
    // Matters when the send key is a digit, which the digit branch has just appended; it must not
    // begin the next number.
    if (key == send_key) ClearDialString();
    const std::string name = FormatImmEventName(MSG_TYPE_HW_EVENT, imm->Message);
    AddLogLine(FormatLog("HwEvent: %s, %c", name.c_str(), key).c_str(), DIR_FROM_SM);
}

// A dialled call leaves the record's state at failed or finished, which alone would say that
// nothing is up; the flag tells that such a call exists.
bool CTelTelApiClient::CallUpOutsideTheRecord() const {
    return m_Dialled.load();
}

void CTelTelApiClient::OnHookState(const IMM* imm) {
    if (imm->Info == 1) {
        // m_CallOpen is left as it is, so a later CALL_END from TelTel can still report the end to
        // the state machine.
        m_Dialled = false;
        m_Call.SwitchState(CALL_STATUS_FINISHED);
        if (GetPhoneConnection() == 2) m_PhoneConnection = 0;
    } else if (imm->Info == 0) {
        m_pWrapper->BringToTop();
    }
    CMirelApiClient::OnHookState(imm);
}

void CTelTelApiClient::OnVoipState(const IMM* imm) {
    // Digits typed before this state must not become the start of the next number.
    if (imm->Info == 0) ClearDialString();
    CMirelApiClient::OnVoipState(imm);
}
