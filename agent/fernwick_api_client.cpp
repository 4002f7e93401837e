#include "agent/fernwick_api_client.h"

#include <cstdlib>
#include <cstring>

#include "agent/fernwick_message_engine.h"
#include "agent/text_notifications.h"
#include "common/imm_names.h"
#include "common/log.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/window.h"

namespace {

constexpr const char* kConnectedLine =
    "CFernwickApiClient::OnApiServerDisconnect()  NotifyAgentStatus, AgentConnectedToVoip";
constexpr const char* kDisconnectedLine =
    "CFernwickApiClient::OnApiServerDisconnect()  NotifyAgentStatus, AgentDisconnectedFromVoip";

}  // namespace

CFernwickApiClient::CFernwickApiClient() {
    // The Skype engine made by the base has no window yet: Fernwick's own
    // takes its place.
    delete m_pEngine;
    m_pEngine = new CFernwickMessageEngine(this);
    m_pMessageEngine = m_pEngine;
    SetSoftphoneName("Fernwick");
}

CFernwickApiClient::~CFernwickApiClient() = default;

CFernwickMessageEngine* CFernwickApiClient::FernwickEngine() const {
    return static_cast<CFernwickMessageEngine*>(m_pEngine);
}

// ---- the text channel ----

void CFernwickApiClient::SendMessageToApiServer(const std::string& text) {
    SendMessageToApiServer(text.c_str());
}

void CFernwickApiClient::SendMessageToApiServer(const char* text) {
    if (text == nullptr) text = "";
    AddLogLine(text, DIR_TO_SOFTPHONE);
    if (*text == '\0' || !(GetConnectionStatus() & STATUS_SOFTPHONE_CONNECTED)) return;
    std::string bytes = text;
    COPYDATASTRUCT data{0, static_cast<DWORD>(bytes.size() + 1), bytes.data()};
    m_pEngine->DispatchMessageToSoftphone(&data);
}

// ---- attach, connect, disconnect ----

void CFernwickApiClient::OnApiServerDetach() {
    SetConnectionStatus(0, STATUS_SOFTPHONE_ATTACHED, 0);
    OnApiServerDisconnect();
}

void CFernwickApiClient::OnApiServerConnect() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    SetConnectionStatus(STATUS_SOFTPHONE_CONNECTED, 0, 0);
    Send("get Fernwickversion");
    Send("protocol 1");
    if (m_AudioDevices.GetPlaybackDeviceName() == nullptr)
        m_AudioDevices.LoadDeviceName(GetAdapterKey().c_str());
    if (m_AudioDevices.GetPlaybackDeviceName() != nullptr) {
        LogMessage("Setting audio device");
        SetAudioDevice(1);
    } else {
        LogMessage("Setting thread in order to find audio device");
        LogMessage("CFernwickApiClient::SetAudioDeviceThreadProc()");
        StartAudioDeviceWorker([this] {
            if (const char* capture = m_AudioDevices.GetCaptureDeviceName()) {
                LogMessage("Setting audio again...");
                SetAudioIn(capture);
            }
            if (const char* playback = m_AudioDevices.GetPlaybackDeviceName()) {
                LogMessage("Setting audio again...");
                SetAudioOut(playback);
            }
        });
    }
    Send("search voicemails");
    m_ContactList.Reset();
    Send("search friends");
}

void CFernwickApiClient::OnApiServerDisconnect() {
    const uint32_t state = m_Call.State.load();
    if (state == CALL_STATUS_RINGING) StopRingIndication();
    if (state == CALL_STATUS_RINGING || state == CALL_STATUS_INPROGRESS) ShowInCallIcon();
    const uint32_t id = m_Call.CallId.load();
    if (state >= CALL_STATUS_RINGING && state <= CALL_STATUS_LOCALHOLD && id != 0)
        Send("set call " + std::to_string(id) + " status finished");  // the call id stays
    SetAudioIn("");
    SetAudioOut("");
    SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
    m_ContactList.Reset();
    LogMessage("%s", kDisconnectedLine);
    SendAgentStatus(AgentDisconnectedFromVoip);
    m_pEngine->StopTimer(SKYPE_TIMER_PING);
}

void CFernwickApiClient::SetAudioDevice(int) {
    if (const char* capture = m_AudioDevices.GetCaptureDeviceName()) SetAudioIn(capture);
    if (const char* playback = m_AudioDevices.GetPlaybackDeviceName()) SetAudioOut(playback);
}

void CFernwickApiClient::ShowSoftphoneWindow(int show) {
    const HWND window = m_SoftphoneWindow.load();
    if (show == 1) {
        ShowWindow(window, SW_SHOWNORMAL);
    } else if (show == 0) {
        ShowWindow(window, SW_MINIMIZE);
        ShowWindow(window, SW_HIDE);
    }
}

void CFernwickApiClient::GoToVoiceMail() {
    CMirelApiClient::GoToVoiceMail();
}

void CFernwickApiClient::Close() {
    CMirelApiClient::Close();
}

void CFernwickApiClient::OnHookState(const IMM* imm) {
    CMirelApiClient::OnHookState(imm);
}

void CFernwickApiClient::OnVoipState(const IMM* imm) {
    if (imm->Info == 0) ClearDialString();
    CMirelApiClient::OnVoipState(imm);
}

// ---- the state machine's events and the telephone ----

void CFernwickApiClient::OnCallEvent(uint32_t status, uint32_t call_id) {
    const char* word = nullptr;
    switch (status) {
        case CALL_STATUS_UNPLACED:
        case CALL_STATUS_ROUTING:
            word = "unplaced";
            break;
        case CALL_STATUS_RINGING:
            word = "ringing";
            break;
        case CALL_STATUS_ONHOLD:
        case CALL_STATUS_LOCALHOLD:
            word = "onhold";
            break;
        case CALL_STATUS_REMOTEHOLD:
            word = "remotehold";
            break;
        case CALL_STATUS_INPROGRESS:
        case CALL_STATUS_OFFHOLD:
            word = "inprogress";
            break;
        case CALL_STATUS_FAILED:
        case CALL_STATUS_FINISHED:
        case CALL_STATUS_MISSED:
        case CALL_STATUS_REFUSED:
        case CALL_STATUS_BUSY:
        case CALL_STATUS_CANCELLED:
            word = "finished";
            m_Call.Kind = 0;
            Send("hook on");
            StopRingIndication();
            break;
        default:
            return;
    }
    if (call_id != 0) Send("SET CALL " + std::to_string(call_id) + " Status " + word);
}

void CFernwickApiClient::HandleDTMFKey(const IMM* imm) {
    const char key = static_cast<char>(imm->Info & 0xFF);
    const char send_key = m_pSettings != nullptr ? m_pSettings->SendKey.load() : '*';
    const uint32_t connection = GetPhoneConnection();
    const uint32_t state = m_Call.State.load();
    const std::string dial = GetDialString();
    if ((connection == 0 || connection == 1) && key == send_key &&
        (state == CALL_STATUS_FAILED || state >= CALL_STATUS_FINISHED) && !dial.empty()) {
        Send("CALL " + dial);
        IndicateRinging();
    }
    if (state == CALL_STATUS_INPROGRESS) Send(std::string("BTN_PRESSED ") + key);
    if (key >= '0' && key <= '9') {
        AppendDialString(key);
    } else {
        ClearDialString();
    }
    if (key == send_key) ClearDialString();
    AddLogLine(FormatLog("HwEvent: %s, %c",
                         FormatImmEventName(MSG_TYPE_HW_EVENT, imm->Message).c_str(), key)
                   .c_str(),
               DIR_FROM_SM);
}

void CFernwickApiClient::OnKeypadEvent(const IMM* imm) {
    if (GetPhoneConnection() == 0 && imm->Info == 14) {
        Send("focus");
        Send("btn_released Fernwick");
        return;
    }
    CSkypeApiClient::OnKeypadEvent(imm);
}

// ---- notifications ----

void CFernwickApiClient::OnApiServerMessage(COPYDATASTRUCT* data) {
    const std::string text = NotificationText(data);
    if (text.size() <= 128) LogMessage("Msg from Fernwick: %s", text.c_str());
    VString tokens;
    TokenizeNotification(m_Tokenizer, text, tokens);
    const std::string first = tokens.Get(0);
    OutgoingEvent event;

    if (first == "call") {
        ParseFernwickCall(tokens, &event);
    } else if (first == "calles") {
        LogMessage("CALLS");
    } else if (first == "users") {
        AddContactsFromTokens(m_ContactList, tokens);
    } else if (first == "user") {
        ParseFernwickUser(tokens, &event);
    } else if (first == "connstatus") {
        ParseFernwickConnStatus(tokens.Get(1));
    } else if (first == "userstatus") {
        ParseFernwickUserStatus(tokens.Get(1));
    } else if (first == "protocol") {
        LogMessage("protocol %s ", tokens.Get(1).c_str());
        m_ProtocolVersion = std::atoi(tokens.Get(1).c_str());
        Send("get currentuserhandle");
    } else if (first == "fernwickversion") {
        LogMessage("Fernwick Version %s ", tokens.Get(1).c_str());
        if (!CheckSoftphoneVersion(tokens.Get(1))) {
            const char* translated = IsTranslationAllowed() ? AgentTranslation(83) : nullptr;
            MessageBoxA(0,
                        translated != nullptr
                            ? translated
                            : "Your Fernwick version is old, please update Fernwick version",
                        "MirelAgent", MB_OK);
        }
    } else if (first == "pong") {
        --m_PingCounter;
    } else if (first == "error") {
        ParseFernwickError(tokens.Get(1), &event);
    } else if (first == "audio_in") {
        LogAudioAcknowledgement(tokens);
    }

    if (event.send && event.code != 0) {
        SendToStateMachine(event.type, event.code, m_Call.CallId.load(),
                           event.has_strings ? event.text1.c_str() : nullptr,
                           event.has_strings ? event.text2.c_str() : nullptr, nullptr);
    }
    AddLogLine(text.c_str(), DIR_FROM_SOFTPHONE);
}

uint32_t CFernwickApiClient::FernwickStatusToCode(const std::string& word, uint32_t id,
                                                  OutgoingEvent* event) {
    auto ended = [this] {
        m_Call.Kind = 0;
        StopRingIndication();
        ClearDialString();
    };
    if (word == "unplaced") return CALL_STATUS_UNPLACED;
    if (word == "routing") {
        m_Call.CallId = id;
        return CALL_STATUS_ROUTING;
    }
    if (word == "failed") return CALL_STATUS_FAILED;
    if (word == "ringing") {
        event->send = false;
        if (id != m_Call.CallId.load()) {
            m_Call.CallId = id;
            m_Call.SwitchState(CALL_STATUS_RINGING);
            Send("get call " + std::to_string(id) + " type");
        }
        return CALL_STATUS_RINGING;
    }
    if (word == "inprogress") {
        StopRingIndication();
        ShowInCallIcon();
        return CALL_STATUS_INPROGRESS;
    }
    if (word == "onhold" || word == "localhold") return CALL_STATUS_LOCALHOLD;
    if (word == "remotehold") return CALL_STATUS_REMOTEHOLD;
    if (word == "finished") {
        m_Call.Kind = 0;
        StopRingIndication();
        ShowIdleIcon();
        ClearDialString();
        return CALL_STATUS_FINISHED;
    }
    if (word == "missed") {
        ended();
        return CALL_STATUS_MISSED;
    }
    if (word == "refused") {
        ended();
        return CALL_STATUS_REFUSED;
    }
    if (word == "busy") {
        ended();
        return CALL_STATUS_BUSY;
    }
    if (word == "cancelled") {
        ended();
        return CALL_STATUS_CANCELLED;
    }
    return 0;  // earlymedia, vm_sent, vm_failed, vm_cancelled and the rest
}

void CFernwickApiClient::FernwickRingStep(OutgoingEvent* event) {
    event->send = UserAvailable();
    event->type = MSG_TYPE_CALL_EVENT;
    event->code = CALL_STATUS_RINGING;
    event->has_strings = true;
    event->text1 = m_Call.CallerNumber();
    event->text2 = m_Call.PartnerHandle();
    LogMessage("CALLER ID NUMBER: %s", event->text1.c_str());
}

void CFernwickApiClient::ParseFernwickCall(const VString& tokens, OutgoingEvent* event) {
    const uint32_t id = static_cast<uint32_t>(std::atoi(tokens.Get(1).c_str()));
    const std::string property = tokens.Get(2);
    event->send = true;
    if (property == "status" || property == "pstn_status") {
        uint32_t code = 0;
        if (property == "status") {
            code = FernwickStatusToCode(tokens.Get(3), id, event);
        } else if (tokens.Get(5) == "busy") {
            code = CALL_STATUS_BUSY;
        } else if (tokens.Get(4) == "pstn" && tokens.Get(5) == "hangup") {
            code = CALL_STATUS_FINISHED;
        }
        event->code = code;
        m_Call.SwitchState(code);
        LogMessage("Incoming Fernwick Event: %s, callid:%d",
                   FormatImmEventName(MSG_TYPE_CALL_EVENT, code).c_str(),
                   static_cast<int>(m_Call.CallId.load()));
    } else if (property == "type") {
        const std::string word = tokens.Get(3);
        if (word == "incoming_p2p") m_Call.Kind = 1;
        if (word == "incoming_pstn") m_Call.Kind = 3;
        Send("get call " + std::to_string(m_Call.CallId.load()) + " partner_handle");
    } else if (property == "partner_handle") {
        event->send = false;
        m_Call.SetPartnerHandle(tokens.size() >= 4 ? tokens[3] : std::string("UknownName"));
        const uint32_t kind = m_Call.Kind.load();
        if (kind == 1 && m_ProtocolVersion >= 5) {
            Send("get user " + m_Call.PartnerHandle() + " speeddial");
        } else if (kind == 3) {
            Send("get call " + std::to_string(m_Call.CallId.load()) + " pstn_number");
        } else {
            event->code = CALL_STATUS_RINGING;
            event->send = UserAvailable() && m_Call.State.load() == CALL_STATUS_RINGING;
        }
    } else if (property == "pstn_number") {
        m_Call.SetCallerNumber(tokens.size() >= 4 ? tokens[3] : std::string("+0000000"));
        IndicateRinging();
        event->code = CALL_STATUS_RINGING;
        event->has_strings = true;
        event->text1 = m_Call.CallerNumber();
        event->text2 = m_Call.PartnerHandle();
    } else if (property == "failurereason") {
        const std::string reason = tokens.Get(3);
        LogCallFailureReason(reason, static_cast<int>(id));
        if (reason == "3") {
            event->type = MSG_TYPE_ERROR;
            event->code = ERROR_UNKNOWN_USER;
        }
    } else if (property == "duration") {
        LogMessage("Incoming Event: %s, callid:%d", property.c_str(), static_cast<int>(id));
    } else if (property == "subject") {
        LogMessage("Incomming Event: %s, callid:%d", property.c_str(), static_cast<int>(id));
    } else if (property == "dtmf") {
        event->send = false;
        if (m_Call.State.load() == CALL_STATUS_INPROGRESS && tokens.size() >= 4) {
            event->send = true;
            event->type = MSG_TYPE_AGENT_EVENT;
            event->code = OOBDtmf;
            event->has_strings = true;
            event->text1 = tokens[3];
        }
        LogMessage("Incoming Event: DTMF = %s", tokens.Get(3).c_str());
    }
}

void CFernwickApiClient::ParseFernwickUser(const VString& tokens, OutgoingEvent* event) {
    const std::string handle = tokens.Get(1);
    const std::string property = tokens.Get(2);
    const std::string value = tokens.Get(3);
    if (property == "onlinestatus") {
        m_ContactList.SetStatus(handle, value);
    } else if (property == "buddystatus") {
        m_ContactList.SetStatus(handle, value);
        if (value == "1") m_ContactList.RemoveContact(handle);
        if (value == "2" || value == "3") m_ContactList.AddContact(handle);
        m_ContactList.Dump();
    } else if (property == "speeddial") {
        const int count = static_cast<int>(tokens.size());
        if (count == 4) m_ContactList.SetSpeedDial(handle, value);
        // Only the ringing caller's own answer is the caller's number.
        if (m_Call.State.load() == CALL_STATUS_RINGING && handle == m_Call.PartnerHandle()) {
            if (m_ProtocolVersion >= 5) {
                LogMessage("m_Tokenizer.CountTokens() %d", count);
                m_Call.SetCallerNumber(count == 4 ? value : std::string("00000"));
                FernwickRingStep(event);
            }
            IndicateRinging();
        }
    }
}

void CFernwickApiClient::ParseFernwickConnStatus(const std::string& word) {
    LogMessage("Fernwick connstatus: %s", word.c_str());
    if (word == "loggedout") {
        LogMessage("LOGGED OUT Fernwick");
        SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
        OnApiServerDetach();
    } else if (word == "offline") {
        if (GetUserStatus() != 1) {
            SetUserStatus(1);
            LogMessage("%s", kDisconnectedLine);
            SendAgentStatus(AgentDisconnectedFromVoip);
        }
    } else if (word == "online") {
        if (GetUserStatus() != 2) {
            SetUserStatus(2);
            LogMessage("%s", kConnectedLine);
            SendAgentStatus(AgentConnectedToVoip);
        }
    }
}

void CFernwickApiClient::ParseFernwickUserStatus(const std::string& word) {
    LogMessage("Fernwick User Status: %s", word.c_str());
    if (word == "offline") {
        SetUserStatus(1);
        LogMessage("%s", kDisconnectedLine);
        SendAgentStatus(AgentDisconnectedFromVoip);
    } else if (word == "dnd") {
        SetUserStatus(3);  // a ringing event held back now is not sent later
    } else if (GetUserStatus() != 2) {
        SetUserStatus(2);
        LogMessage("%s", kConnectedLine);
        SendAgentStatus(AgentConnectedToVoip);
    }
}

void CFernwickApiClient::ParseFernwickError(const std::string& code_text, OutgoingEvent* event) {
    event->type = MSG_TYPE_ERROR;
    event->send = false;
    const int code = std::atoi(code_text.c_str());
    LogMessage("Fernwick Error: %s", code_text.c_str());
    if (code == 9) {
        StopRingIndication();
    } else if (code == 50) {
        LogMessage("An error occurred when changing audio device");
    } else if (code == 91 || code == 92 || code == 94) {
        event->send = true;
        event->code = ERROR_UNKNOWN_USER;
        StopRingIndication();
    }
    LogMessage("Fernwick Error: %d", code);
}
