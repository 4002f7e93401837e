/*
 * Joins the QQ softphone to the adapter's state machine. Messages from QQ arrive in
 * OnApiServerMessage as tagged items, move the call record m_Call and go on to the state machine
 * as call events; OnCallEvent and HandleDTMFKey carry the state machine's events and the
 * telephone's keys back to QQ through the message engine. The record is changed from more than one
 * thread, so code here acts on the CallStep a switch returns or on a single load of the state,
 * instead of reading the record again. Detaching includes everything a disconnect does.
 */
#include "agent/qq_api_client.h"

#include <cstring>

#include "agent/qq_items.h"
#include "agent/qq_message_engine.h"
#include "common/imm_names.h"
#include "common/log.h"
#include "platform/clock/clock.h"
#include "protocol/imm_codes.h"

namespace {

// 100 ms in nanoseconds, waited after each of the two signals in UpdateVoiceMailsState.
constexpr int64_t kSignalPauseNs = 100'000'000;
// Hex bytes of a logged event: what fits the 128-character log line.
constexpr uint32_t kLoggedEventBytes = 32;

// The status is the index, so the order of the names must follow the status values: 4 gives
// ACCEPT, and 11 or more gives UNKNOWN.
const char* QQStatusName(uint32_t status) {
    static const char* const kNames[] = {"",       "CONNECTING", "RINGING", "BUSY",
                                         "ACCEPT", "REJECT",     "FINISH",  "FAIL",
                                         "HOLD",   "RESUME",     "MUTE"};
    return status < sizeof kNames / sizeof kNames[0] ? kNames[status] : "UNKNOWN";
}

}  // namespace

// The engine is created here and held under two pointers: m_pEngine owns it, m_pMessageEngine only
// refers to it. The wait is kept as a callable, so UpdateVoiceMailsState sleeps through m_Pause
// and not through the clock directly.
QQApiClient::QQApiClient() {
    m_pEngine = new CQQMessageEngine(this);
    m_pMessageEngine = m_pEngine;
    m_Pause = [](int64_t ns) { mirel::clock::SleepNs(ns); };
    SetSoftphoneName("QQ");
}

QQApiClient::~QQApiClient() {
    // Nothing may call into this client while it is taken apart.
    CIomanClient::Stop();
    // Cleared before the delete, so that this second pointer never refers to a freed engine.
    m_pMessageEngine = nullptr;
    delete m_pEngine;
    m_pEngine = nullptr;
}

void QQApiClient::Run() {
    m_pEngine->DiscoverApiServer();
}

// Sends without a log line. The structure lives on this stack frame and points at the caller's
// buffer, so the buffer must stay valid during the call.
void QQApiClient::SendEventDirect(uint32_t event, const void* data, uint32_t size) {
    COPYDATASTRUCT cds{};
    cds.dwData = event;
    cds.cbData = size;
    cds.lpData = const_cast<void*>(data);
    m_pEngine->DispatchMessageToSoftphone(&cds);
}

// As SendEventDirect, but logged first. Only the logged copy is cut to kLoggedEventBytes; QQ gets
// the full size.
void QQApiClient::SendEventToSoftphone(uint32_t event, const void* data, uint32_t size) {
    // The items are binary: shown as hex bytes, never read as text.
    const std::string line = FormatLog("Event: 0x%x, info: %s", event,
                                       QQHexBytes(data, size, kLoggedEventBytes).c_str());
    AddLogLine(line.c_str(), DIR_TO_SOFTPHONE);
    SendEventDirect(event, data, size);
}

// The key goes out as a single one-byte item and, being sent directly, leaves no line in the log.
void QQApiClient::SendKey(uint8_t code) {
    QQTlvWriter items;
    items.AddU8(QQ_TAG_KEY, code);
    SendEventDirect(EVENT_QQAPI_KEY, items.Bytes().data(),
                    static_cast<uint32_t>(items.Bytes().size()));
}

// The log lines need an owner dialog; attaching goes ahead without one.
void QQApiClient::OnApiServerAttach() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    AttachAndConnect();
}

void QQApiClient::OnApiServerConnect() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    SetConnectionStatus(STATUS_SOFTPHONE_CONNECTED, 0, 0);
    // Looked up only while no devices are known, so a reconnect keeps those already found.
    if (!m_AudioDevices.AreDevicesFound()) m_AudioDevices.LoadDeviceName(GetAdapterKey().c_str());
    // The audio device is not sent from here; a timer is started for it.
    m_pEngine->StartTimer(QQ_TIMER_SET_AUDIO_DEVICE, 500);
    LogMessage("QQApiClient::OnApiServerConnect() NotifyAgentStatus, AgentConnectedToVoip");
    SendAgentStatus(AgentConnectedToVoip);
}

// The disconnect runs before the calls are ended because it reads the call state to decide whether
// the ringing must be stopped; ending the calls first could hide a call that still rings.
void QQApiClient::OnApiServerDetach() {
    SetConnectionStatus(0, STATUS_SOFTPHONE_ATTACHED, 0);
    OnApiServerDisconnect();
    EndCallsOfTheSoftphone();
    SetAudioDevice(0);
}

void QQApiClient::OnApiServerDisconnect() {
    // Loaded once, so both branches judge the same state even if another thread moves the call
    // meanwhile.
    const uint32_t state = m_Call.State.load();
    if (state == CALL_STATUS_RINGING) {
        StopRingIndication();
        ShowInCallIcon();
    } else if (state == CALL_STATUS_INPROGRESS) {
        ShowInCallIcon();
    }
    SetAudioDevice(0);
    SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
    LogMessage(
        "QQApiClient::OnApiServerDisconnect()  NotifyAgentStatus, AgentDisconnectedFromVoip");
    SendAgentStatus(AgentDisconnectedFromVoip);
    m_pEngine->StopTimer(QQ_TIMER_WINDOW_CHECK);
}

void QQApiClient::OnVoipAdapterAttach() {
    CMirelApiClient::OnVoipAdapterAttach();
    SendAgentStatus(AgentPlaybackIsStartedAfterAnswer);
}

// Names the adapter's playback device to QQ only when enable is exactly 1 and a name is known. In
// every other case it sends device id 0, the default device.
void QQApiClient::SetAudioDevice(int enable) {
    QQTlvWriter items;
    // The name and id as one reading saw them: the adapter's detach may
    // reset the devices meanwhile.
    const AudioDeviceChoice devices = m_AudioDevices.Current();
    const std::string& name = devices.playback_name;
    if (enable == 1 && !name.empty()) {
        // The size counts the terminating zero, so the name reaches QQ as a complete C string.
        items.Add(QQ_TAG_DEVICE_NAME, name.c_str(), static_cast<uint32_t>(name.size() + 1));
        items.AddU32(QQ_TAG_DEVICE_ID, devices.playback_id);
        AddLogLine(FormatLog("Set Audio Device: %s", name.c_str()).c_str(), DIR_TO_SOFTPHONE);
    } else {
        items.AddU32(QQ_TAG_DEVICE_ID, 0);
        AddLogLine("Set Audio Device: Default Audio Device", DIR_TO_SOFTPHONE);
    }
    SendEventDirect(EVENT_QQAPI_SET_AUDIO_DEVICE, items.Bytes().data(),
                    static_cast<uint32_t>(items.Bytes().size()));
}

// Items are taken by position: the status first, the call handle second, then whatever the status
// carries. Only a call status gets past the first switch; the other events return from it, a
// shutdown after running the detach. In the second switch each case decides through send whether
// the common call at the end reports the step.
void QQApiClient::OnApiServerMessage(COPYDATASTRUCT* data) {
    if (data == nullptr) return;
    const uint32_t event = static_cast<uint32_t>(data->dwData);
    LogMessage("Message From QQ: EventType = 0x%x, MsgSize = 0x%x", event, data->cbData);
    QQTlvReader reader(data->lpData, data->cbData);
    const QQTlvItem first = reader.Next();
    switch (event) {
        case EVENT_QQAPI_STATUS_CHANGE:
            LogMessage("Message From QQ: Type = EVENT_QQAPI_STATUS_CHANGE");
            return;
        case EVENT_QQAPI_SHUTDOWN:
            LogMessage("Message From QQ: Type = EVENT_QQAPI_SHUTDOWN");
            OnApiServerDetach();
            return;
        case EVENT_QQAPI_ERROR:
            LogMessage("Message From QQ: Type = EVENT_QQAPI_ERROR");
            return;
        case EVENT_QQAPI_CALL_STATUS:
            if (first.tag == QQ_TAG_CALL_STATUS) break;
            return;
        default:
            return;
    }

    const uint32_t status = first.U32();
    // Drops 0 and values past the last known status before the handle is read or the record is
    // touched.
    if (status < QQ_CALL_STATUS_CONNECTING || status > QQ_CALL_STATUS_MUTE) return;
    const uint32_t handle = reader.Next().U32();
    LogMessage("CALL STATUS: %s, handle %u", QQStatusName(status), handle);
    std::string text;
    bool send = true;
    // What this word's own step did: the state machine hears the state and
    // id it produced, whatever the adapter's thread does to the record next.
    CallStep step;
    switch (status) {
        case QQ_CALL_STATUS_CONNECTING:
            send = m_Call.SwitchCall(handle, CALL_STATUS_ROUTING, &step);
            // Two items are passed over here, so the text is the fifth item of the message; for a
            // ringing call it is the third.
            reader.Next();
            reader.Next();
            text = reader.Next().text;
            break;
        case QQ_CALL_STATUS_RINGING:
            send = m_Call.SwitchCall(handle, CALL_STATUS_RINGING, &step);
            LogMessage("Msg Len %d", static_cast<int>(data->cbData));
            text = reader.Next().text;
            // Kept so that EndBesideTheRecord can announce this call again, with its text, once
            // another call has ended.
            m_RingingId = handle;
            m_RingingText = text;
            break;
        case QQ_CALL_STATUS_BUSY:
            // Changes the state alone: the record keeps its call id and the state machine is not
            // told.
            m_Call.SwitchState(CALL_STATUS_BUSY);
            send = false;
            break;
        case QQ_CALL_STATUS_ACCEPT:
            send = m_Call.SwitchCall(handle, CALL_STATUS_INPROGRESS, &step);
            // A call accepted while the record held another one is reported with the earlier id as
            // extra data. The common send is then switched off, or the state machine would hear of
            // the same step twice.
            if (send && step.previous_id != 0 && step.previous_id != handle) {
                // The call it takes over from: its id in the second string's first bytes.
                uint8_t str2[4];
                // Lowest byte first: id 0x01020304 becomes 04 03 02 01.
                for (int i = 0; i < 4; ++i)
                    str2[i] = static_cast<uint8_t>(step.previous_id >> (8 * i));
                SendToStateMachineData(MSG_TYPE_CALL_EVENT, step.state, step.id, nullptr, 0, str2,
                                       sizeof str2, nullptr, 0);
                send = false;
            }
            break;
        case QQ_CALL_STATUS_REJECT:
            // Asked before SwitchCall, which would otherwise apply the ended call's handle to a
            // record that holds another live call. Such a call is reported as FINISHED; the
            // record's own call becomes REFUSED.
            if (EndBesideTheRecord(handle, CALL_STATUS_FINISHED)) return;
            send = m_Call.SwitchCall(handle, CALL_STATUS_REFUSED, &step);
            break;
        case QQ_CALL_STATUS_FINISH:
            if (EndBesideTheRecord(handle, CALL_STATUS_FINISHED)) return;
            send = m_Call.SwitchCall(handle, CALL_STATUS_FINISHED, &step);
            break;
        case QQ_CALL_STATUS_FAIL:
            if (EndBesideTheRecord(handle, CALL_STATUS_FAILED)) return;
            send = m_Call.SwitchCall(handle, CALL_STATUS_FAILED, &step);
            break;
        case QQ_CALL_STATUS_HOLD:
            send = m_Call.SwitchCall(handle, CALL_STATUS_LOCALHOLD, &step);
            break;
        case QQ_CALL_STATUS_RESUME:
            send = m_Call.SwitchCall(handle, CALL_STATUS_INPROGRESS, &step);
            break;
        case QQ_CALL_STATUS_MUTE:
        default:
            // Takes over the handle without changing the state, and tells the state machine
            // nothing.
            m_Call.SetCallId(handle);
            reader.Next();
            send = false;
            break;
    }
    // Only a connecting or ringing call has filled text; the other states go out with an empty
    // string.
    if (send)
        SendToStateMachine(MSG_TYPE_CALL_EVENT, step.state, step.id, text.c_str(), nullptr,
                           nullptr);
}

// Handles the end of a call that is not the one the record holds. False means the record is not
// live or holds this very call, and the caller must switch it as usual; true means all is done.
// Example: call 7 rings in the record and QQ ends call 5. The state machine hears that 5 ended,
// then that 7 is ringing. Were 7 in progress, it would hear only of 5.
bool QQApiClient::EndBesideTheRecord(uint32_t handle, uint32_t state) {
    const uint32_t held = m_Call.CallId.load();
    if (!m_Call.Live() || held == handle) return false;
    // Ended for the telephone too, whoever ended it first.
    m_Call.TelephoneEnded(handle);
    SendToStateMachine(MSG_TYPE_CALL_EVENT, state, handle, "", nullptr, nullptr);
    // The state machine turned the ringing call away while the ended one
    // was up; it may take it now.
    if (m_Call.State.load() != CALL_STATUS_RINGING) return true;
    LogMessage("QQ: call %u is over; call %u rings the telephone in its turn", handle, held);
    // The stored text belongs to the last call that rang; for a different id an empty text is sent
    // instead of another call's.
    const std::string text = held == m_RingingId ? m_RingingText : std::string();
    SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, held, text.c_str(), nullptr,
                       nullptr);
    return true;
}

// Several states share one QQ status: all three holds become HOLD, finished and cancelled both
// become FINISH. A state without a counterpart gives 0, which OnCallEvent ignores.
uint32_t QQApiClient::MapCallStatus(uint32_t status) {
    switch (status) {
        case CALL_STATUS_ROUTING:
            return QQ_CALL_STATUS_CONNECTING;
        case CALL_STATUS_FAILED:
            return QQ_CALL_STATUS_FAIL;
        case CALL_STATUS_RINGING:
            return QQ_CALL_STATUS_RINGING;
        case CALL_STATUS_INPROGRESS:
            return QQ_CALL_STATUS_ACCEPT;
        case CALL_STATUS_ONHOLD:
        case CALL_STATUS_LOCALHOLD:
        case CALL_STATUS_REMOTEHOLD:
            return QQ_CALL_STATUS_HOLD;
        case CALL_STATUS_FINISHED:
        case CALL_STATUS_CANCELLED:
            return QQ_CALL_STATUS_FINISH;
        case CALL_STATUS_REFUSED:
            return QQ_CALL_STATUS_REJECT;
        case CALL_STATUS_BUSY:
            return QQ_CALL_STATUS_BUSY;
        case CALL_STATUS_OFFHOLD:
            return QQ_CALL_STATUS_RESUME;
        default:
            return 0;
    }
}

// Hold and resume go to QQ as call status events that name the call; accept and finish go as key
// presses, which carry no handle. Other statuses are logged and sent nowhere.
void QQApiClient::OnCallEvent(uint32_t status, uint32_t call_id) {
    const uint32_t qq = MapCallStatus(status);
    LogMessage("HandleCallStatusChange() CallStatus 0x%x", qq);
    switch (qq) {
        case QQ_CALL_STATUS_HOLD:
        case QQ_CALL_STATUS_RESUME: {
            // The state machine's call: the record follows QQ's last word,
            // which may be of another call ringing in meanwhile on the
            // window's thread. Its state changes only while the record holds
            // that call live, in one step with the look; a call QQ ended is
            // not brought back. Without an id (a call of the state machine's
            // own, such as a reminder being recorded) it is the call up, if
            // QQ has one: a call ringing in is not held.
            CallStep step;
            if (call_id != 0) {
                // The result is not looked at: QQ is told about the named call even when the
                // record no longer holds it live.
                m_Call.SwitchLiveCall(call_id, status, &step);
            } else if (!m_Call.SwitchUpCall(CallSessionState::kAnyCall, status, &step)) {
                LogMessage("HandleCallStatusChange() no QQ call is up: call %u is left as it is",
                           step.id);
                break;
            }
            // Without an id from the state machine, the handle is that of the call SwitchUpCall
            // has just changed.
            const uint32_t handle = call_id != 0 ? call_id : step.id;
            QQTlvWriter items;
            items.AddU8(QQ_TAG_CALL_STATUS, static_cast<uint8_t>(qq));
            items.AddU32(QQ_TAG_CALL_HANDLE, handle);
            SendEventToSoftphone(EVENT_QQAPI_CALL_STATUS, items.Bytes().data(),
                                 static_cast<uint32_t>(items.Bytes().size()));
            break;
        }
        case QQ_CALL_STATUS_ACCEPT:
            SendKey(QQ_KEY_ACCEPT);
            break;
        case QQ_CALL_STATUS_FINISH:
            SendKey(QQ_KEY_FINISH);
            break;
        default:
            break;
    }
}

// Collects digits until the send key dials them. With '*' as the send key, which it also is when
// there are no settings, 1 2 3 * calls "123". Any key that is not a digit empties the dial string,
// whether or not it dialled.
void QQApiClient::HandleDTMFKey(const IMM* imm) {
    const char key = static_cast<char>(imm->Info & 0xFF);
    const char send_key = m_pSettings != nullptr ? m_pSettings->SendKey.load() : '*';
    const std::string dial = GetDialString();
    if (key == send_key && !dial.empty()) {
        QQTlvWriter items;
        // Up to two digits go as a short number: "12" is short, "123" is a full number.
        items.Add(dial.size() > 2 ? QQ_TAG_NUMBER : QQ_TAG_SHORT_NUMBER, dial.data(),
                  static_cast<uint32_t>(dial.size()));
        SendEventToSoftphone(EVENT_QQAPI_CALL, items.Bytes().data(),
                             static_cast<uint32_t>(items.Bytes().size()));
        LogMessage("Call Number: %s", dial.c_str());
        AddLogLine(FormatLog("Call Number: %s", dial.c_str()).c_str(), DIR_AGENT);
        // The digits are used up here, so the next send key does not repeat the call.
        ClearDialString();
    } else if (key == '*') {
        const uint32_t state = m_Call.State.load();
        const bool no_call = state == CALL_STATUS_UNKNOWN || state == CALL_STATUS_UNPLACED ||
                             state == CALL_STATUS_FAILED ||
                             (state >= CALL_STATUS_FINISHED && state <= CALL_STATUS_CANCELLED);
        // '*' enters voicemail mode only with nothing dialled and no call. It gets here even as
        // the send key, since an empty dial string fails the test above.
        if (dial.empty() && no_call) SendAgentStatus(AgentEnterVoicemailMode);
    }
    if (key >= '0' && key <= '9') {
        AppendDialString(key);
    } else {
        ClearDialString();
    }
    const std::string name = FormatImmEventName(MSG_TYPE_HW_EVENT, imm->Message);
    AddLogLine(FormatLog("HwEvent: %s, %d", name.c_str(), static_cast<int>(imm->Info)).c_str(),
               DIR_FROM_SM);
}

// Signals waiting voice messages, unless a call is ringing or in progress. It runs on the caller's
// thread and holds it for both pauses, about 200 ms with the default m_Pause.
void QQApiClient::UpdateVoiceMailsState() {
    const uint32_t waiting = m_pSettings != nullptr ? m_pSettings->VoiceMessageWaiting.load() : 0;
    const uint32_t state = m_Call.State.load();
    LogMessage("UpdateVoiceMailsState: VOIP State: %d, IVR messages: %d, Call State: %d",
               static_cast<int>(GetPhoneConnection()), static_cast<int>(waiting),
               static_cast<int>(state));
    if (waiting == 0 || state == CALL_STATUS_RINGING || state == CALL_STATUS_INPROGRESS) return;
    RequestPlaybackSignal(1, 4000, 600, 80);
    m_Pause(kSignalPauseNs);
    RequestPlaybackSignal(1, 4000, 600, 80);
    m_Pause(kSignalPauseNs);
}

void QQApiClient::OnHookState(const IMM* imm) {
    // Tested and signalled before the base class handles the event, so the connection is the one
    // from before that handling.
    if (imm->Info == 0 && GetPhoneConnection() == 0) UpdateVoiceMailsState();
    CMirelApiClient::OnHookState(imm);
}

// With Info 0, digits left over from before are dropped, so they cannot become part of the next
// number. The base class gets the event afterwards, once any signal pauses are over.
void QQApiClient::OnVoipState(const IMM* imm) {
    if (imm->Info == 0) {
        UpdateVoiceMailsState();
        ClearDialString();
    }
    CMirelApiClient::OnVoipState(imm);
}
