#include "agent/thinkit_api_client.h"

#include <cstdlib>
#include <cstring>

#include "agent/text_notifications.h"
#include "agent/thinkit_message_engine.h"
#include "common/imm_names.h"
#include "common/log.h"
#include "protocol/imm_codes.h"

namespace {

// Presence code of an offline contact (CContactList::StatusFromText).
constexpr uint32_t kContactOffline = 2;
// The user's status: offline, online, do-not-disturb.
constexpr uint32_t kUserOffline = 1;
constexpr uint32_t kUserOnline = 2;
constexpr uint32_t kUserDoNotDisturb = 3;

}  // namespace

CThinkItApiClient::CThinkItApiClient() {
    m_Call.CallId = 0;
    m_pEngine = new CThinkItMessageEngine(this);
    m_pMessageEngine = m_pEngine;
    SetSoftphoneName("ThinkIt");
}

CThinkItApiClient::~CThinkItApiClient() {
    // Nothing may call into this client while it is taken apart.
    CIomanClient::Stop();
    m_pMessageEngine = nullptr;
    delete m_pEngine;
    m_pEngine = nullptr;
}

void CThinkItApiClient::Run() {
    m_pEngine->DiscoverApiServer();
}

void CThinkItApiClient::SendMessageToApiServer(const std::string& text) {
    SendMessageToApiServer(text.c_str());
}

void CThinkItApiClient::SendMessageToApiServer(const char* text) {
    if (text == nullptr) text = "";
    AddLogLine(text, DIR_TO_SOFTPHONE);
    if (*text == '\0' || !(GetConnectionStatus() & STATUS_SOFTPHONE_CONNECTED)) return;
    std::string bytes = text;
    COPYDATASTRUCT cds{};
    cds.dwData = 0;
    cds.cbData = static_cast<DWORD>(bytes.size() + 1);
    cds.lpData = bytes.data();
    m_pEngine->DispatchMessageToSoftphone(&cds);
}

void CThinkItApiClient::OnApiServerAttach() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    SetConnectionStatus(STATUS_SOFTPHONE_ATTACHED, 0, 0);
    OnApiServerConnect();
}

void CThinkItApiClient::OnApiServerDetach() {
    SetConnectionStatus(0, STATUS_SOFTPHONE_ATTACHED, 0);
    OnApiServerDisconnect();
}

void CThinkItApiClient::OnApiServerConnect() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    SetConnectionStatus(STATUS_SOFTPHONE_CONNECTED, 0, 0);
    SendMessageToApiServer("protocol 1");
    if (!m_AudioDevices.AreDevicesFound()) m_AudioDevices.LoadDeviceName(GetAdapterKey().c_str());
    if (const char* capture = m_AudioDevices.GetCaptureDeviceName()) SetAudioIn(capture);
    if (const char* playback = m_AudioDevices.GetPlaybackDeviceName()) SetAudioOut(playback);
    LogMessage("CThinkItApiClient::OnApiServerConnect() NotifyAgentStatus, AgentConnectedToVoip");
    SendAgentStatus(AgentConnectedToVoip);
}

void CThinkItApiClient::OnApiServerDisconnect() {
    const uint32_t state = m_Call.State.load();
    if (state == CALL_STATUS_RINGING) StopRingIndication();
    if (state == CALL_STATUS_RINGING || state == CALL_STATUS_INPROGRESS) ShowInCallIcon();
    if (state == CALL_STATUS_RINGING || state == CALL_STATUS_INPROGRESS ||
        state == CALL_STATUS_ONHOLD || state == CALL_STATUS_LOCALHOLD) {
        const uint32_t id = m_Call.CallId.load();
        if (id != 0) {
            {
                std::lock_guard<std::mutex> lock(m_TextMutex);
                m_CommandText.clear();
            }
            SendMessageToApiServer("set call " + std::to_string(id) + " status finished");
        }
    }
    SetAudioIn("");
    SetAudioOut("");
    SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
    m_ContactList.Reset();
    LogMessage(
        "CThinkItApiClient::OnApiServerDisconnect()  NotifyAgentStatus, "
        "AgentDisconnectedFromVoip");
    SendAgentStatus(AgentDisconnectedFromVoip);
    m_pEngine->StopTimer(THINKIT_TIMER_PING);
}

void CThinkItApiClient::SetAudioDevice(int) {
    if (const char* capture = m_AudioDevices.GetCaptureDeviceName()) SetAudioIn(capture);
    if (const char* playback = m_AudioDevices.GetPlaybackDeviceName()) SetAudioOut(playback);
}

void CThinkItApiClient::SetAudioIn(const char* name) {
    SendMessageToApiServer(std::string("set audio_in ") + (name != nullptr ? name : ""));
}

void CThinkItApiClient::SetAudioOut(const char* name) {
    SendMessageToApiServer(std::string("set audio_out ") + (name != nullptr ? name : ""));
}

void CThinkItApiClient::OnApiServerMessage(COPYDATASTRUCT* data) {
    if (data == nullptr) return;
    const std::string text = NotificationText(data);
    if (text.size() < 256) LogMessage("Msg from ThinkIt: %s", text.c_str());
    VString tokens;
    TokenizeNotification(m_Tokenizer, text, tokens);
    const std::string first = tokens.Get(0);

    OutgoingEvent event;
    if (first == "call") {
        ParseCall(tokens, &event);
    } else if (first == "calles") {
        LogMessage("CALLS");
    } else if (first == "users") {
        AddContactsFromTokens(m_ContactList, tokens);
    } else if (first == "user") {
        ParseUser(tokens, &event);
    } else if (first == "voicemails") {
        // Voice mails are not handled for ThinkIt.
    } else if (first == "voicemail") {
        if (tokens.Get(2) == "status") {
            LogMessage("VoiceMail status: id=%s,  status=%s", tokens.Get(1).c_str(),
                       tokens.Get(3).c_str());
        } else if (tokens.Get(2) == "type") {
            LogMessage("VoiceMail type: id=%s,  type=%s", tokens.Get(1).c_str(),
                       tokens.Get(3).c_str());
        }
    } else if (first == "connstatus") {
        ParseConnStatus(tokens.Get(1));
    } else if (first == "userstatus") {
        ParseUserStatus(tokens.Get(1));
    } else if (first == "protocol") {
        LogMessage("protocol %s ", tokens.Get(1).c_str());
        m_ProtocolVersion = std::atoi(tokens.Get(1).c_str());
    } else if (first == "pong") {
        --m_PingCounter;
    } else if (first == "error") {
        ParseError(tokens.Get(1), &event);
    } else if (first == "audio_in") {
        LogAudioAcknowledgement(tokens);
    }

    if (event.send && event.code != 0) {
        SendToStateMachine(event.type, event.code, m_Call.CallId.load(),
                           event.has_text1 ? event.text1.c_str() : nullptr,
                           event.has_text2 ? event.text2.c_str() : nullptr, nullptr);
    }
    AddLogLine(text.c_str(), DIR_FROM_SOFTPHONE);
}

uint32_t CThinkItApiClient::StatusWordToCode(const std::string& word, uint32_t id, bool* suppress) {
    if (word == "unplaced") return CALL_STATUS_UNPLACED;
    if (word == "routing") {
        m_Call.CallId = id;
        return CALL_STATUS_ROUTING;
    }
    if (word == "earlymedia") return 0;
    if (word == "failed") return CALL_STATUS_FAILED;
    if (word == "ringing") {
        m_Call.CallId = id;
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
        return CALL_STATUS_FINISHED;
    }
    if (word == "missed") {
        m_Call.Kind = 0;
        StopRingIndication();
        return CALL_STATUS_MISSED;
    }
    if (word == "refused") {
        m_Call.Kind = 0;
        StopRingIndication();
        if (GetPhoneConnection() == 2) *suppress = true;
        return CALL_STATUS_REFUSED;
    }
    if (word == "busy") return CALL_STATUS_BUSY;
    if (word == "cancelled") {
        m_Call.Kind = 0;
        StopRingIndication();
        return CALL_STATUS_CANCELLED;
    }
    return 0;
}

void CThinkItApiClient::ParseCall(const VString& tokens, OutgoingEvent* event) {
    const int id = std::atoi(tokens.Get(1).c_str());
    const std::string property = tokens.Get(2);
    event->send = true;
    if (property == "status") {
        bool suppress = false;
        const uint32_t code = StatusWordToCode(tokens.Get(3), static_cast<uint32_t>(id), &suppress);
        m_Call.SwitchState(code);
        LogMessage("Incoming Event: %s, callid:%d",
                   FormatImmEventName(MSG_TYPE_CALL_EVENT, code).c_str(),
                   static_cast<int>(m_Call.CallId.load()));
        event->code = suppress ? 0 : code;
    } else if (property == "type") {
        const std::string word = tokens.Get(3);
        if (word == "incoming_p2p") {
            m_Call.Kind = 1;
            IndicateRinging();
        } else if (word == "incoming_pstn") {
            // The caller's handle or speed dial follows in later notifications,
            // each sending the ringing event again with it: none here.
            m_Call.Kind = 3;
            event->code = CALL_STATUS_RINGING;
            LogMessage("CALLER ID NAME: %s", "");
            LogMessage("Incoming Event: %s, callid:%d",
                       FormatImmEventName(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING).c_str(),
                       static_cast<int>(m_Call.CallId.load()));
        }
    } else if (property == "pstn_status") {
        if (tokens.Get(4) == "pstn" && tokens.Get(5) == "hangup")
            event->code = CALL_STATUS_FINISHED;
    } else if (property == "partner_handle") {
        // The rest of the (lower-case) text after the third token.
        m_Tokenizer.Rewind();
        m_Tokenizer.SkipTokens(2);
        const std::string& text = m_Tokenizer.Text();
        const size_t at = std::min(m_Tokenizer.GetPosition(), text.size());
        const std::string handle = text.substr(at);
        m_Call.SetPartnerHandle(handle);
        if (m_ProtocolVersion >= 5) {
            SendMessageToApiServer("get user " + handle + " speeddial");
            event->send = false;
            LogMessage("CALLER ID NAME: %s", "");
        } else {
            event->code = CALL_STATUS_RINGING;
            event->has_text1 = true;
            event->text1 = handle;
            event->send =
                GetUserStatus() != kUserDoNotDisturb && m_Call.State.load() == CALL_STATUS_RINGING;
            LogMessage("CALLER ID NAME: %s", handle.c_str());
        }
        LogMessage("Incoming Event: %s, callid:%d",
                   FormatImmEventName(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING).c_str(),
                   static_cast<int>(m_Call.CallId.load()));
    } else if (property == "failurereason") {
        const std::string reason = tokens.Get(3);
        LogCallFailureReason(reason, id);
        if (reason == "3") {
            event->type = MSG_TYPE_ERROR;
            event->code = ERROR_UNKNOWN_USER;
        }
    } else if (property == "duration") {
        LogMessage("Incoming Event: %s, callid:%d", property.c_str(), id);
    } else if (property == "subject") {
        LogMessage("Incomming Event: %s, callid:%d", property.c_str(), id);
    } else if (property == "dtmf") {
        const std::string digits = tokens.Get(3);
        LogMessage("Incoming Event: DTMF = %s", digits.c_str());
        event->send = false;
        if (m_Call.State.load() == CALL_STATUS_INPROGRESS) {
            event->send = true;
            event->type = MSG_TYPE_AGENT_EVENT;
            event->code = OOBDtmf;
            event->has_text1 = true;
            event->text1 = digits;
        }
    }
}

void CThinkItApiClient::ParseUser(const VString& tokens, OutgoingEvent* event) {
    const std::string name = tokens.Get(1);
    const std::string property = tokens.Get(2);
    const std::string value = tokens.Get(3);
    if (property == "onlinestatus") {
        m_ContactList.SetStatus(name, value);
    } else if (property == "buddystatus") {
        m_ContactList.SetStatus(name, value);
        if (value == "1") {
            m_ContactList.RemoveContact(name);
        } else if (value == "2" || value == "3") {
            m_ContactList.AddContact(name);
        }
        m_ContactList.Dump();
    } else if (property == "speeddial") {
        const bool whole = tokens.size() == 4;
        if (whole) m_ContactList.SetSpeedDial(name, value);
        if (m_ProtocolVersion < 5) return;
        LogMessage("m_Tokenizer.CountTokens() %d", static_cast<int>(tokens.size()));
        // Only the answer for the ringing call's partner is its caller's
        // number; any other contact's (the contact list asks for each) is not.
        if (name != m_Call.PartnerHandle()) return;
        m_Call.SetCallerNumber(whole ? value : std::string());
        if (m_Call.State.load() == CALL_STATUS_RINGING) {
            event->code = CALL_STATUS_RINGING;
            event->has_text1 = event->has_text2 = true;
            event->text1 = m_Call.CallerNumber();
            event->text2 = m_Call.PartnerHandle();
            event->send = GetUserStatus() != kUserDoNotDisturb;
        }
        LogMessage("CALLER ID NUMBER: %s", m_Call.CallerNumber().c_str());
    } else if (property == "can_leave_vm") {
        if (value == "true") LogMessage("can_leave_vm = true");
        if (value == "false") LogMessage("can_leave_vm = false");
    }
}

void CThinkItApiClient::ParseConnStatus(const std::string& word) {
    LogMessage("ThinkIt connstatus: %s", word.c_str());
    if (word == "loggedout") {
        LogMessage("LOGGED OUT THINKIT");
        SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
        OnApiServerDetach();
    } else if (word == "offline") {
        if (GetUserStatus() != kUserOffline) {
            SetUserStatus(kUserOffline);
            LogMessage(
                "CThinkItApiClient::OnApiServerDisconnect()  NotifyAgentStatus, "
                "AgentDisconnectedFromVoip");
            SendAgentStatus(AgentDisconnectedFromVoip);
        }
    } else if (word == "online") {
        if (GetUserStatus() != kUserOnline) {
            SetUserStatus(kUserOnline);
            LogMessage(
                "CThinkItApiClient::OnApiServerDisconnect()  NotifyAgentStatus, "
                "AgentConnectedToVoip");
            SendAgentStatus(AgentConnectedToVoip);
        }
    }
}

void CThinkItApiClient::ParseUserStatus(const std::string& word) {
    LogMessage("ThinkIt User Status: %s", word.c_str());
    if (word == "offline") {
        SetUserStatus(kUserOffline);
        LogMessage(
            "CThinkItApiClient::OnApiServerDisconnect()  NotifyAgentStatus, "
            "AgentDisconnectedFromVoip");
        SendAgentStatus(AgentDisconnectedFromVoip);
    } else if (word == "dnd") {
        SetUserStatus(kUserDoNotDisturb);
    } else if (GetUserStatus() != kUserOnline) {
        SetUserStatus(kUserOnline);
        LogMessage(
            "CThinkItApiClient::OnApiServerDisconnect()  NotifyAgentStatus, "
            "AgentConnectedToVoip");
        SendAgentStatus(AgentConnectedToVoip);
    }
}

void CThinkItApiClient::ParseError(const std::string& word, OutgoingEvent* event) {
    event->type = MSG_TYPE_ERROR;
    event->send = false;
    const int code = std::atoi(word.c_str());
    LogMessage("ThinkIt Error: %s", word.c_str());
    if (code == 9) StopRingIndication();
    if (code == 50) LogMessage("An error occurred when changing audio device");
    if (code == 91 || code == 92 || code == 94) {
        event->send = true;
        event->code = ERROR_UNKNOWN_USER;
        StopRingIndication();
    }
    LogMessage("ThinkIt Error: %d", code);
}

void CThinkItApiClient::OnCallEvent(uint32_t status, uint32_t info) {
    const char* word = nullptr;
    switch (status) {
        case CALL_STATUS_INPROGRESS:
        case CALL_STATUS_OFFHOLD:
            word = "inprogress";
            break;
        case CALL_STATUS_LOCALHOLD:
            word = "onhold";
            break;
        case CALL_STATUS_REMOTEHOLD:
            word = "remotehold";
            break;
        case CALL_STATUS_FINISHED:
            word = "finished";
            m_Call.Kind = 0;
            break;
        default:
            return;
    }
    if (info != 0) SendMessageToApiServer("SET CALL " + std::to_string(info) + " Status " + word);
}

void CThinkItApiClient::PlaceCall(const std::string& dial) {
    SendMessageToApiServer("CALL " + dial);
    IndicateRinging();
}

void CThinkItApiClient::HandleDTMFKey(const IMM* imm) {
    const char key = static_cast<char>(imm->Info & 0xFF);
    const char sendKey = m_pSettings != nullptr ? m_pSettings->SendKey.load() : '*';
    const uint32_t state = m_Call.State.load();
    const std::string dial = GetDialString();
    // No call is up: failed, or ended (finished and after; a new client's
    // call starts finished).
    const bool idle = state == CALL_STATUS_FAILED || state >= CALL_STATUS_FINISHED;
    if (key == sendKey && idle && !dial.empty()) {
        const uint32_t connection = GetPhoneConnection();
        if (connection == 0 || (connection == 1 && dial.size() > 2)) {
            PlaceCall(dial);
        } else if (connection == 1) {
            CContact* contact = m_ContactList.FindBySpeedDial(dial);
            if (contact == nullptr || contact->Status == kContactOffline) {
                SendToStateMachine(MSG_TYPE_ERROR, ERROR_UNKNOWN_USER, 0, nullptr, nullptr,
                                   nullptr);
            } else {
                PlaceCall(dial);
            }
        }
    }
    if (state == CALL_STATUS_INPROGRESS) {
        SendMessageToApiServer("set call " + std::to_string(m_Call.CallId.load()) + " dtmf " +
                               std::string(1, key));
    }
    if (key >= '0' && key <= '9') {
        AppendDialString(key);
    } else {
        ClearDialString();
    }
    if (key == sendKey) ClearDialString();
    AddLogLine(FormatLog("HwEvent: %s, %c",
                         FormatImmEventName(MSG_TYPE_HW_EVENT, imm->Message).c_str(), key)
                   .c_str(),
               DIR_FROM_SM);
}

void CThinkItApiClient::OnHookState(const IMM* imm) {
    CMirelApiClient::OnHookState(imm);
}

void CThinkItApiClient::OnVoipState(const IMM* imm) {
    CMirelApiClient::OnVoipState(imm);
}
