/*
 * Turns ThinkIt's text notifications into call events for the state machine, and call events and
 * telephone keys into text commands. An attach reported by the engine leads through
 * OnApiServerAttach to OnApiServerConnect, where the protocol version, audio devices and connected
 * status go out; a detach undoes this through OnApiServerDisconnect. Notifications arrive split
 * into tokens and fill an OutgoingEvent, whose code and send flag decide what goes on. The call
 * record keeps state, id and partner between notifications, so that a later one, such as a
 * speed-dial answer, can be matched to its call.
 */
#include "agent/thinkit_api_client.h"

#include <cstdlib>
#include <cstring>

#include "agent/thinkit_message_engine.h"
#include "common/imm_names.h"
#include "common/log.h"
#include "protocol/imm_codes.h"

namespace {

// Presence code of an offline contact (CContactList::StatusFromText).
constexpr uint32_t kContactOffline = 2;
// The user's status do-not-disturb.
constexpr uint32_t kUserDoNotDisturb = 3;

const CTextCommandClient::Texts kThinkItTexts = {
    "ThinkIt", "CThinkItApiClient", "LOGGED OUT THINKIT", nullptr, nullptr, 255, false,
};

}  // namespace

CThinkItApiClient::CThinkItApiClient() : CTextCommandClient(kThinkItTexts) {
    // One engine under two pointers: m_pEngine gives this class the ThinkIt type, m_pMessageEngine
    // gives the base classes their general view. Only m_pEngine is deleted.
    m_pEngine = new CThinkItMessageEngine(this);
    m_pMessageEngine = m_pEngine;
    SetSoftphoneName("ThinkIt");
}

CThinkItApiClient::~CThinkItApiClient() {
    // Nothing may call into this client while it is taken apart.
    CIomanClient::Stop();
    // Cleared before the delete, so that the base's destructor, which runs after this one, finds
    // no pointer to a deleted engine.
    m_pMessageEngine = nullptr;
    delete m_pEngine;
    m_pEngine = nullptr;
}

// Only sends the discover broadcast. The attach comes later as a window message to the engine, so
// the client is not yet connected because Run has returned.
void CThinkItApiClient::Run() {
    m_pEngine->DiscoverApiServer();
}

void CThinkItApiClient::SendMessageToApiServer(const std::string& text) {
    SendMessageToApiServer(text.c_str());
}

void CThinkItApiClient::SendMessageToApiServer(const char* text) {
    SendUnconverted(text);
}

void CThinkItApiClient::OnApiServerAttach() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    AttachAndConnect();
}

// The second argument of SetConnectionStatus names the bits to clear, the first those to set.
// OnApiServerDisconnect clears the connected bit itself.
void CThinkItApiClient::OnApiServerDetach() {
    SetConnectionStatus(0, STATUS_SOFTPHONE_ATTACHED, 0);
    OnApiServerDisconnect();
    EndCallsOfTheSoftphone();
}

void CThinkItApiClient::OnApiServerConnect() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    SetConnectionStatus(STATUS_SOFTPHONE_CONNECTED, 0, 0);
    // Goes out ahead of the audio commands, as the first command after an attach.
    SendMessageToApiServer("protocol 1");
    if (!m_AudioDevices.AreDevicesFound()) m_AudioDevices.LoadDeviceName(GetAdapterKey().c_str());
    // An empty device name is not sent here, because "set audio_in " without a name is what the
    // disconnect uses to give the device up.
    if (const std::string capture = m_AudioDevices.GetCaptureDeviceName(); !capture.empty())
        SetAudioIn(capture.c_str());
    if (const std::string playback = m_AudioDevices.GetPlaybackDeviceName(); !playback.empty())
        SetAudioOut(playback.c_str());
    LogMessage("CThinkItApiClient::OnApiServerConnect() NotifyAgentStatus, AgentConnectedToVoip");
    SendAgentStatus(AgentConnectedToVoip);
}

void CThinkItApiClient::OnApiServerDisconnect() {
    // Read once, so that the icon, the ringing and the command below all follow the same state
    // even if another thread changes it meanwhile.
    const uint32_t state = m_Call.State.load();
    if (state == CALL_STATUS_RINGING) StopRingIndication();
    if (state == CALL_STATUS_RINGING || state == CALL_STATUS_INPROGRESS) ShowInCallIcon();
    if (state == CALL_STATUS_RINGING || state == CALL_STATUS_INPROGRESS ||
        state == CALL_STATUS_ONHOLD || state == CALL_STATUS_LOCALHOLD) {
        // A call that is up is ended at ThinkIt too: ringing call 12 gives "set call 12 status
        // finished". With id 0 there is no call to name and nothing is sent.
        const uint32_t id = m_Call.CallId.load();
        if (id != 0) {
            {
                // The inner block ends the lock before the send, so m_TextMutex is not held while
                // the command goes to ThinkIt.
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
    ForgetOtherCalls();
    NotifyVoipConnection(false);
    // The engine starts this timer after each successful attach; without a connection there is no
    // window to look for.
    m_pEngine->StopTimer(THINKIT_TIMER_PING);
}

// The argument is not used: both devices are sent again whatever its value, except those whose
// name is empty.
void CThinkItApiClient::SetAudioDevice(int) {
    if (const std::string capture = m_AudioDevices.GetCaptureDeviceName(); !capture.empty())
        SetAudioIn(capture.c_str());
    if (const std::string playback = m_AudioDevices.GetPlaybackDeviceName(); !playback.empty())
        SetAudioOut(playback.c_str());
}

// A null name and an empty one give the same command, "set audio_in " with its trailing space.
void CThinkItApiClient::SetAudioIn(const char* name) {
    SendMessageToApiServer(std::string("set audio_in ") + (name != nullptr ? name : ""));
}

void CThinkItApiClient::SetAudioOut(const char* name) {
    SendMessageToApiServer(std::string("set audio_out ") + (name != nullptr ? name : ""));
}

// True means the notification is dealt with here, false leaves it to the caller. For "voicemail 5
// status x" token 1 is the id, token 2 the property and token 3 the value; other properties are
// taken without a log line.
bool CThinkItApiClient::ParseOwnNotification(const std::string& first, const VString& tokens,
                                             OutgoingEvent*) {
    if (first == "voicemails") return true;  // voice mails are not handled for ThinkIt
    if (first != "voicemail") return false;
    if (tokens.Get(2) == "status") {
        LogMessage("VoiceMail status: id=%s,  status=%s", tokens.Get(1).c_str(),
                   tokens.Get(3).c_str());
    } else if (tokens.Get(2) == "type") {
        LogMessage("VoiceMail type: id=%s,  type=%s", tokens.Get(1).c_str(), tokens.Get(3).c_str());
    }
    return true;
}

// Returns 0 for a word that has no call event, "earlymedia" and unknown words alike. Call it
// before the record's state is switched: "routing" and "ringing" put the id on the record, and the
// switch compares against that id.
uint32_t CThinkItApiClient::StatusWordToCode(const std::string& word, CallSessionState& call,
                                             uint32_t id, bool* suppress) {
    // The telephone's indication is the record's call's.
    const bool own = !IsOtherCall(call);
    // Shared by the words that end a call. The kind is cleared on whichever record the call has,
    // but the ringing stops only for the telephone's own call.
    auto ended = [&] {
        call.Kind = 0;
        if (own) StopRingIndication();
    };
    if (word == "unplaced") return CALL_STATUS_UNPLACED;
    if (word == "routing") {
        call.SetCallId(id);
        return CALL_STATUS_ROUTING;
    }
    if (word == "earlymedia") return 0;
    if (word == "failed") return CALL_STATUS_FAILED;
    if (word == "ringing") {
        call.SetCallId(id);
        return CALL_STATUS_RINGING;
    }
    if (word == "inprogress") {
        if (own) {
            StopRingIndication();
            ShowInCallIcon();
        }
        return CALL_STATUS_INPROGRESS;
    }
    if (word == "onhold" || word == "localhold") return CALL_STATUS_LOCALHOLD;
    if (word == "remotehold") return CALL_STATUS_REMOTEHOLD;
    if (word == "finished") {
        ended();
        if (own) ShowIdleIcon();
        return CALL_STATUS_FINISHED;
    }
    if (word == "missed") {
        ended();
        return CALL_STATUS_MISSED;
    }
    if (word == "refused") {
        ended();
        // On phone connection 2 a refusal still switches the record's state, but ParseCall then
        // sets the event code to 0 and nothing is sent.
        if (GetPhoneConnection() == 2) *suppress = true;
        return CALL_STATUS_REFUSED;
    }
    if (word == "busy") return CALL_STATUS_BUSY;
    if (word == "cancelled") {
        ended();
        return CALL_STATUS_CANCELLED;
    }
    return 0;
}

void CThinkItApiClient::ParseCall(const VString& tokens, CallSessionState& call,
                                  OutgoingEvent* event) {
    // A missing or non-numeric id reads as 0, which the status branch passes on as kAnyCall
    // instead of a call number.
    const int id = std::atoi(tokens.Get(1).c_str());
    const std::string property = tokens.Get(2);
    event->send = true;
    if (property == "status") {
        bool suppress = false;
        // For "call 12 status ringing" this first stores id 12 and yields CALL_STATUS_RINGING;
        // SwitchStateOf then finds 12 on the record and accepts it. In the other order a new call
        // would be checked against the previous id.
        const uint32_t code =
            StatusWordToCode(tokens.Get(3), call, static_cast<uint32_t>(id), &suppress);
        // Only while the record holds this call; a late word of a call the
        // agent ended goes no further.
        if (!call.SwitchStateOf(id != 0 ? static_cast<uint32_t>(id) : CallSessionState::kAnyCall,
                                code))
            suppress = true;
        LogMessage("Incoming Event: %s, callid:%d",
                   FormatImmEventName(MSG_TYPE_CALL_EVENT, code).c_str(),
                   static_cast<int>(call.CallId.load()));
        event->code = suppress ? 0 : code;
    } else if (property == "type") {
        const std::string word = tokens.Get(3);
        if (word == "incoming_p2p") {
            call.Kind = 1;
            if (!IsOtherCall(call)) IndicateRinging();
        } else if (word == "incoming_pstn") {
            // The caller's handle or speed dial follows in later notifications,
            // each sending the ringing event again with it: none here.
            call.Kind = 3;
            event->code = CALL_STATUS_RINGING;
            LogMessage("CALLER ID NAME: %s", "");
            LogMessage("Incoming Event: %s, callid:%d",
                       FormatImmEventName(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING).c_str(),
                       static_cast<int>(call.CallId.load()));
        }
    } else if (property == "pstn_status") {
        // Tokens 4 and 5 decide, as in "call 12 pstn_status x pstn hangup"; token 3 is not looked
        // at.
        if (tokens.Get(4) == "pstn" && tokens.Get(5) == "hangup")
            event->code = CALL_STATUS_FINISHED;
    } else if (property == "partner_handle") {
        // The rest of the (lower-case) text after the third token.
        m_Tokenizer.Rewind();
        // SkipTokens(2) reads three tokens and the delimiter after them. In "call 12
        // partner_handle ann lee" the position is then 23, the "a" of "ann", so the handle keeps
        // its space; token 3 alone would be "ann". m_Tokenizer must still hold the text the tokens
        // came from.
        m_Tokenizer.SkipTokens(2);
        const std::string& text = m_Tokenizer.Text();
        const size_t at = std::min(m_Tokenizer.GetPosition(), text.size());
        const std::string handle = text.substr(at);
        call.SetPartnerHandle(handle);
        // From protocol 5 the ringing waits for the speed dial. ParseSpeedDial finds the call by
        // the handle stored just above, so the handle has to be set before the question goes out.
        if (m_ProtocolVersion >= 5) {
            SendMessageToApiServer("get user " + handle + " speeddial");
            event->send = false;
            LogMessage("CALLER ID NAME: %s", "");
        } else {
            event->code = CALL_STATUS_RINGING;
            event->text1 = handle;
            event->send =
                GetUserStatus() != kUserDoNotDisturb && call.State.load() == CALL_STATUS_RINGING;
            LogMessage("CALLER ID NAME: %s", handle.c_str());
        }
        LogMessage("Incoming Event: %s, callid:%d",
                   FormatImmEventName(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING).c_str(),
                   static_cast<int>(call.CallId.load()));
    } else {
        ParseCommonCallProperty(tokens, call, event);
    }
}

bool CThinkItApiClient::RingOfTakenCall(const CallSessionState& call, OutgoingEvent* event) {
    // As its ringing went out: the partner's handle, or (protocol 5) the
    // speed dial's number and the handle.
    if (m_ProtocolVersion >= 5) {
        event->text1 = call.CallerNumber();
        event->text2 = call.PartnerHandle();
    } else {
        event->text1 = call.PartnerHandle();
    }
    return GetUserStatus() != kUserDoNotDisturb;
}

// The answer reads "user alice speeddial 7", four tokens; with three there is no number. The
// contact list is updated under each protocol version, as HandleDTMFKey looks contacts up there,
// while the caller's number matters from protocol 5 on.
void CThinkItApiClient::ParseSpeedDial(const VString& tokens, OutgoingEvent* event) {
    const std::string name = tokens.Get(1);
    const bool whole = tokens.size() == 4;
    if (whole) m_ContactList.SetSpeedDial(name, tokens[3]);
    if (m_ProtocolVersion < 5) return;
    LogMessage("m_Tokenizer.CountTokens() %d", static_cast<int>(tokens.size()));
    // Only the answer for the ringing call's partner is its caller's
    // number; any other contact's (the contact list asks for each) is not.
    CallSessionState* call = CallOfPartner(name);
    if (call == nullptr) return;
    // An answer without a number empties the caller's number, so that one from an earlier answer
    // does not stay; the ringing then goes out with the handle alone.
    call->SetCallerNumber(whole ? tokens[3] : std::string());
    if (call->State.load() == CALL_STATUS_RINGING) {
        event->code = CALL_STATUS_RINGING;
        event->text1 = call->CallerNumber();
        event->text2 = call->PartnerHandle();
        event->send = GetUserStatus() != kUserDoNotDisturb;
        event->call = call;
    }
    LogMessage("CALLER ID NUMBER: %s", call->CallerNumber().c_str());
}

void CThinkItApiClient::ParseCanLeaveVoiceMail(const std::string& value) {
    if (value == "true") LogMessage("can_leave_vm = true");
    if (value == "false") LogMessage("can_leave_vm = false");
}

// The way back from StatusWordToCode: local hold for call 12 becomes "SET CALL 12 Status onhold".
// Other statuses return early, and id 0 sends nothing, though a finished event still clears the
// kind.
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
    // Read before CollectDialKey sees this key, so the send key is not part of the number.
    const std::string dial = GetDialString();
    // No call is up: failed, or ended (finished and after; a new client's
    // call starts finished).
    const bool idle = state == CALL_STATUS_FAILED || state >= CALL_STATUS_FINISHED;
    if (key == sendKey && idle && !dial.empty()) {
        const uint32_t connection = GetPhoneConnection();
        // Connection 0 dials what was typed; connection 1 dials from three digits on, so "555" is
        // a number and "7" a speed dial. Other connections place no call.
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
    // Uses the state read at the start. A call in progress is not idle, so one key press never
    // both dials and sends a tone.
    if (state == CALL_STATUS_INPROGRESS) {
        SendMessageToApiServer("set call " + std::to_string(m_Call.CallId.load()) + " dtmf " +
                               std::string(1, key));
    }
    CollectDialKey(key, sendKey, imm);
}

// Names CMirelApiClient outright, so a handler of a class in between would be passed over; the
// same holds for OnVoipState.
void CThinkItApiClient::OnHookState(const IMM* imm) {
    CMirelApiClient::OnHookState(imm);
}

void CThinkItApiClient::OnVoipState(const IMM* imm) {
    CMirelApiClient::OnVoipState(imm);
}
