/*
 * Turns a softphone's text notifications into changes of call records, status and contacts and
 * into events for the state machine, and sends texts back to the softphone. OnApiServerMessage
 * splits a notification into tokens and picks a branch by the first; the branch fills an
 * OutgoingEvent, and SendEvent passes it on or holds it back by the record it belongs to.
 * FollowNextCall runs before and after the branch, so m_Call moves on whichever side ended its
 * call, and RingTakenCall comes last because it depends on both.
 */
#include "agent/text_command_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agent/message_engine.h"
#include "common/imm_names.h"
#include "common/log.h"
#include "platform/desktop/common_dialogs.h"

namespace {

// A notification's text: its bytes up to the first NUL, never beyond cbData
// ("" without data).
std::string NotificationText(const COPYDATASTRUCT* data) {
    std::string text;
    if (data != nullptr && data->lpData != nullptr && data->cbData > 0) {
        const char* bytes = static_cast<const char*>(data->lpData);
        text.assign(bytes, strnlen(bytes, data->cbData));
    }
    return text;
}

const char* OrNone(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

}  // namespace

CTextCommandClient::CTextCommandClient(const Texts& texts) : m_Texts(texts) {
    // Notifications split at blanks and commas (also before Init sets it).
    m_Tokenizer.SetDelimiters(" ,");
}

CTextCommandClient::~CTextCommandClient() = default;

void CTextCommandClient::OnApiServerMessage(COPYDATASTRUCT* data) {
    const std::string text = NotificationText(data);
    const size_t limit = m_Texts.message_log_limit;
    if (limit == 0) {
        AddLogLine(text.c_str(), DIR_FROM_SOFTPHONE);
    } else if (text.size() <= limit) {
        LogMessage("Msg from %s: %s", m_Texts.name, text.c_str());
    }
    m_Tokenizer.SetText(text);
    // Lowered before the split, so the words compared below, version_word included, match only in
    // lower case; text keeps its own case for the log.
    m_Tokenizer.ToLower();
    VString tokens;
    m_Tokenizer.TokenizeToArray(tokens);
    const std::string first = tokens.Get(0);
    OutgoingEvent event;
    FollowNextCall();

    if (first == "call") {
        const uint32_t id = static_cast<uint32_t>(std::atoi(tokens.Get(1).c_str()));
        CallSessionState& call = CallOf(id);
        event.call = &call;
        event.id = id;
        ParseCall(tokens, call, &event);
    } else if (first == "calles") {
        LogMessage("CALLS");
    } else if (first == "users") {
        for (size_t i = 1; i < tokens.size(); ++i) {
            m_ContactList.AddContact(tokens[i]);
            LogMessage("Contact[%d]=%s", static_cast<int>(i - 1), tokens[i].c_str());
        }
    } else if (first == "user") {
        ParseUser(tokens, &event);
    } else if (first == "connstatus") {
        ParseConnStatus(tokens.Get(1));
    } else if (first == "userstatus") {
        ParseUserStatus(tokens.Get(1), &event);
    } else if (first == "protocol") {
        LogMessage("protocol %s ", tokens.Get(1).c_str());
        m_ProtocolVersion = std::atoi(tokens.Get(1).c_str());
        if (m_Texts.asks_current_user) SendMessageToApiServer("get currentuserhandle");
    } else if (m_Texts.version_word != nullptr && first == m_Texts.version_word) {
        LogMessage("%s Version %s ", m_Texts.name, tokens.Get(1).c_str());
        if (!CheckSoftphoneVersion(tokens.Get(1))) {
            const char* translated = IsTranslationAllowed() ? AgentTranslation(83) : nullptr;
            MessageBoxA(0, translated != nullptr ? translated : m_Texts.old_version_text,
                        "MirelAgent", MB_OK);
        }
    } else if (first == "pong") {
        --m_PingCounter;
    } else if (first == "error") {
        ParseError(tokens.Get(1), &event);
    } else if (first == "audio_in") {
        std::string joined;
        for (size_t i = 1; i < tokens.size(); ++i) {
            if (i > 1) joined += ' ';
            joined += tokens[i];
        }
        LogMessage("AUDIO ACK = %s", joined.c_str());
    } else {
        ParseOwnNotification(first, tokens, &event);
    }

    // Sent before FollowNextCall runs again, since event.call may point at a record in
    // m_OtherCalls that FollowNextCall would erase.
    if (event.send && event.code != 0) SendEvent(event);
    // A call this word ended gives its place to the next at once.
    FollowNextCall();
    // Covers a takeover by either FollowNextCall run. If this word was itself the ringing event of
    // a call taken over before the branch, SendEvent has cleared the flag and the telephone does
    // not ring twice.
    RingTakenCall();
    if (limit != 0) AddLogLine(text.c_str(), DIR_FROM_SOFTPHONE);
}

namespace {

// The call events that say a call is over.
bool EndsTheCall(uint32_t type, uint32_t code) {
    return type == MSG_TYPE_CALL_EVENT &&
           (code == CALL_STATUS_FAILED || code == CALL_STATUS_FINISHED ||
            code == CALL_STATUS_MISSED || code == CALL_STATUS_REFUSED || code == CALL_STATUS_BUSY ||
            code == CALL_STATUS_CANCELLED);
}

}  // namespace

// The order of the tests decides. Say the record follows call 8, call 7 is owed its end and call 9
// is another live call: the end of 7 goes out under 7 and other events of 7 are dropped; the
// ringing of 9 goes out under 9 and anything else of 9 is dropped; the events of 8 go out. An
// event without a call counts as the record's.
void CTextCommandClient::SendEvent(const OutgoingEvent& event) {
    const CallSessionState& call = event.call != nullptr ? *event.call : m_Call;
    // The word's own call: the adapter's thread may change the record
    // meanwhile (its going ends the call there).
    const uint32_t id = event.id != 0 ? event.id : call.CallId.load();
    const bool ends = EndsTheCall(event.type, event.code);
    const bool past = m_PastCall.has_value() && &call == &*m_PastCall;
    if (past && ends) {
        // A call the record followed, ended on the telephone meanwhile.
        const auto owed = std::find(m_EndOwed.begin(), m_EndOwed.end(), id);
        // An end is owed once: with the id off the list, CallOf no longer answers it with
        // m_PastCall, so a call that reuses the id is followed normally.
        if (owed != m_EndOwed.end()) m_EndOwed.erase(owed);
        LogMessage("%s: %s of call %u, followed before call %u, passed on", m_Texts.name,
                   FormatImmEventName(event.type, event.code).c_str(), id, m_Call.CallId.load());
    } else if (IsOtherCall(call) &&
               (event.type != MSG_TYPE_CALL_EVENT || event.code != CALL_STATUS_RINGING || past)) {
        // The state machine never took it (or has ended it): the rest of it
        // stays here.
        LogMessage("%s: %s of call %u, a second call beside call %u, not passed on", m_Texts.name,
                   FormatImmEventName(event.type, event.code).c_str(), id, m_Call.CallId.load());
        return;
    } else if (!IsOtherCall(call)) {
        // LeftCall reads this when the record moves on: an end already passed on is not owed
        // again. Without it the id would stay on the list, and a new call reusing it would be held
        // back until its end.
        if (ends) m_EndPassed = id;
        // The call rings with this word: not again after it.
        if (event.type == MSG_TYPE_CALL_EVENT && event.code == CALL_STATUS_RINGING)
            m_RingOwed = false;
    }
    SendToStateMachine(event.type, event.code, id, OrNone(event.text1), OrNone(event.text2),
                       nullptr);
}

void CTextCommandClient::RingTakenCall() {
    if (!m_RingOwed) return;
    // Spent before the tests, so one takeover gives one attempt: a call that stopped ringing
    // meanwhile, or that RingOfTakenCall declines, is not tried again on later notifications.
    m_RingOwed = false;
    OutgoingEvent ring;
    if (m_Call.State.load() != CALL_STATUS_RINGING || !RingOfTakenCall(m_Call, &ring)) return;
    LogMessage("%s: call %u rings the telephone in its turn", m_Texts.name, m_Call.CallId.load());
    IndicateRinging();
    SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, m_Call.CallId.load(),
                       OrNone(ring.text1), OrNone(ring.text2), nullptr);
}

bool CTextCommandClient::ParseOwnNotification(const std::string&, const VString&, OutgoingEvent*) {
    return false;
}

// Keeps one record for an id by searching the existing ones first. The owed list is asked before
// TakeIdIfOver, because a record whose call is over would otherwise take a late word of an ended
// call and follow that call again. A returned reference stays good while other records come and
// go, as a list does not move its elements.
CallSessionState& CTextCommandClient::CallOf(uint32_t id) {
    // The agent's own call without an id (voice mail) is not another's.
    if (id == 0 || id == m_Call.CallId.load()) return m_Call;
    for (CallSessionState& call : m_OtherCalls) {
        if (call.CallId.load() == id) return call;
    }
    if (EndOwed(id)) {
        // Its word goes no further than its end: it is not followed again.
        m_PastCall.emplace();
        m_PastCall->SetCallId(id);
        return *m_PastCall;
    }
    uint32_t previous = 0;
    if (m_Call.TakeIdIfOver(id, &previous)) {
        LeftCall(previous);
        return m_Call;
    }
    if (m_OtherCalls.size() == kMaxOtherCalls) {
        // A softphone that never ends its calls does not grow the list.
        LogMessage("%s: call %u is no longer followed: more than %d calls at once", m_Texts.name,
                   m_OtherCalls.front().CallId.load(), static_cast<int>(kMaxOtherCalls));
        m_OtherCalls.pop_front();
    }
    CallSessionState& call = m_OtherCalls.emplace_back();
    call.SetCallId(id);
    return call;
}

void CTextCommandClient::LeftCall(uint32_t id) {
    if (id == 0 || id == m_EndPassed || EndOwed(id)) return;
    if (m_EndOwed.size() == kMaxOtherCalls) m_EndOwed.pop_front();
    m_EndOwed.push_back(id);
}

bool CTextCommandClient::EndOwed(uint32_t id) const {
    return std::find(m_EndOwed.begin(), m_EndOwed.end(), id) != m_EndOwed.end();
}

// A ringing call wins over one already up: with the record in progress with a partner and a second
// call ringing from the same partner, the second is returned. Without a ringing one, only the
// record's call is considered, not the others.
CallSessionState* CTextCommandClient::CallOfPartner(const std::string& handle) {
    auto ringing = [&handle](CallSessionState& call) {
        return call.State.load() == CALL_STATUS_RINGING && call.PartnerHandle() == handle;
    };
    if (ringing(m_Call)) return &m_Call;
    for (CallSessionState& call : m_OtherCalls) {
        if (ringing(call)) return &call;
    }
    return m_Call.PartnerHandle() == handle ? &m_Call : nullptr;
}

// Only raises a flag, because the lists belong to the window's thread; FollowNextCall acts on it
// at the next notification.
void CTextCommandClient::ForgetOtherCalls() {
    m_ForgetOtherCalls = true;
}

// With call 7 over in the record, and 8 over and 9 ringing in the list, 8 is removed, 9 moves into
// the record, 7 is entered as owed unless its end was passed on, and m_RingOwed is set for
// RingTakenCall. While the record's call is live, the others wait.
void CTextCommandClient::FollowNextCall() {
    if (m_ForgetOtherCalls.exchange(false)) {
        // The softphone went with its calls: none is followed, none owed.
        m_OtherCalls.clear();
        m_EndOwed.clear();
        // Counts the record's call as one whose end has come, so LeftCall owes nothing for it when
        // the record moves on.
        m_EndPassed = m_Call.CallId.load();
    }
    m_OtherCalls.remove_if([](const CallSessionState& call) { return !call.Live(); });
    if (m_OtherCalls.empty() || m_Call.Live()) return;
    CallSessionState& next = m_OtherCalls.front();
    const uint32_t id = next.CallId.load();
    uint32_t before = 0;
    if (!m_Call.TakeCallOf(next, &before)) return;
    m_OtherCalls.pop_front();
    LeftCall(before);
    m_RingOwed = m_Call.State.load() == CALL_STATUS_RINGING;
    LogMessage("%s: call %u is over; call %u takes its place", m_Texts.name, before, id);
}

// The result says only that the property is a shared one; whether an event goes out is in
// event->send. The dtmf branch sets that itself, while failurereason leaves it as it came in.
bool CTextCommandClient::ParseCommonCallProperty(const VString& tokens,
                                                 const CallSessionState& call,
                                                 OutgoingEvent* event) {
    const int id = std::atoi(tokens.Get(1).c_str());
    const std::string property = tokens.Get(2);
    if (property == "failurereason") {
        static const char* const kReasons[] = {
            "No Valid PSTN Number for current user, callHandle:%d",
            "User/Phone Number does not exist, callHandle:%d",
            "User is offline, callHandle:%d",
            "No Proxy found, callHandle:%d",
            "Session terminated:%d",
            "No common codec found:%d",
        };
        const std::string reason = tokens.Get(3);
        // The length test keeps a text such as 12 from being read as reason 1. Reason 3 takes
        // kReasons[2], the offline text, and is the one that also fills in an error event.
        if (reason.size() == 1 && reason[0] >= '1' && reason[0] <= '6')
            LogMessage(kReasons[reason[0] - '1'], id);
        if (reason == "3") {
            event->type = MSG_TYPE_ERROR;
            event->code = ERROR_UNKNOWN_USER;
        }
    } else if (property == "duration") {
        LogMessage("Incoming Event: %s, callid:%d", property.c_str(), id);
    } else if (property == "subject") {
        LogMessage("Incomming Event: %s, callid:%d", property.c_str(), id);
    } else if (property == "dtmf") {
        event->send = false;
        if (call.State.load() == CALL_STATUS_INPROGRESS) {
            event->send = true;
            event->type = MSG_TYPE_AGENT_EVENT;
            event->code = OOBDtmf;
            event->text1 = tokens.size() >= 4 ? tokens[3] : std::string();
        }
        LogMessage("Incoming Event: DTMF = %s", tokens.Get(3).c_str());
    } else {
        return false;
    }
    return true;
}

void CTextCommandClient::ParseUser(const VString& tokens, OutgoingEvent* event) {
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
        ParseSpeedDial(tokens, event);
    } else if (property == "can_leave_vm") {
        ParseCanLeaveVoiceMail(value);
    }
}

void CTextCommandClient::ParseCanLeaveVoiceMail(const std::string&) {}

// ParseConnStatus and ParseUserStatus store the new user status before they call this, so their
// offline value 1 is kept; the reset to 0 is for a disconnect that arrives with 2 still stored.
void CTextCommandClient::NotifyVoipConnection(bool connected) {
    // Disconnected while online (logged out, gone): the softphone's next
    // "online" is news to the state machine again.
    if (!connected && GetUserStatus() == 2) SetUserStatus(0);
    LogMessage("%s::OnApiServerDisconnect()  NotifyAgentStatus, %s", m_Texts.client_class,
               connected ? "AgentConnectedToVoip" : "AgentDisconnectedFromVoip");
    SendAgentStatus(connected ? AgentConnectedToVoip : AgentDisconnectedFromVoip);
}

void CTextCommandClient::CollectDialKey(char key, char send_key, const IMM* imm) {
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

void CTextCommandClient::ParseConnStatus(const std::string& word) {
    LogMessage("%s connstatus: %s", m_Texts.name, word.c_str());
    if (word == "loggedout") {
        LogMessage("%s", m_Texts.logged_out_line);
        SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
        OnApiServerDetach();
    } else if (word == "offline") {
        if (GetUserStatus() != 1) {
            SetUserStatus(1);
            NotifyVoipConnection(false);
        }
    } else if (word == "online") {
        if (GetUserStatus() != 2) {
            SetUserStatus(2);
            NotifyVoipConnection(true);
        }
    }
}

void CTextCommandClient::ParseUserStatus(const std::string& word, OutgoingEvent*) {
    LogMessage("%s User Status: %s", m_Texts.name, word.c_str());
    if (word == "offline") {
        SetUserStatus(1);
        NotifyVoipConnection(false);
    } else if (word == "dnd") {
        SetUserStatus(3);  // a ringing event held back now is not sent later
    } else if (GetUserStatus() != 2) {
        // Any word but offline and dnd counts as online. After online and then dnd the status is
        // 3, so the next such word sets 2 and sends AgentConnectedToVoip again, although dnd
        // itself sent no agent status.
        SetUserStatus(2);
        NotifyVoipConnection(true);
    }
}

// Codes 91, 92 and 94 produce an event, ERROR_UNKNOWN_USER; code 9 just stops the ringing. No call
// is set in the event, so SendEvent sends it under the id of the record's call.
void CTextCommandClient::ParseError(const std::string& code_text, OutgoingEvent* event) {
    event->type = MSG_TYPE_ERROR;
    event->send = false;
    const int code = std::atoi(code_text.c_str());
    LogMessage("%s Error: %s", m_Texts.name, code_text.c_str());
    if (code == 9) {
        StopRingIndication();
    } else if (code == 50) {
        LogMessage("An error occurred when changing audio device");
    } else if (code == 91 || code == 92 || code == 94) {
        event->send = true;
        event->code = ERROR_UNKNOWN_USER;
        StopRingIndication();
    }
    LogMessage("%s Error: %d", m_Texts.name, code);
}

int CTextCommandClient::CheckSoftphoneVersion(const std::string& version) {
    CTokenizer tokenizer;
    tokenizer.SetDelimiters(".");
    tokenizer.SetText(version);
    VString parts;
    tokenizer.TokenizeToArray(parts);
    for (int i = 0; i < 4; ++i) {
        const unsigned have = i < static_cast<int>(parts.size())
                                  ? static_cast<unsigned>(std::strtoul(
                                        parts[static_cast<size_t>(i)].c_str(), nullptr, 10))
                                  : 0;
        const unsigned want =
            m_pSettings != nullptr
                ? static_cast<unsigned>(m_pSettings->MinSoftphoneVersion[i].load())
                : 0;
        if (have > want) return 1;
        if (have < want) return 0;
    }
    return 1;
}

void CTextCommandClient::SendUnconverted(const char* text) {
    if (text == nullptr) text = "";
    AddLogLine(text, DIR_TO_SOFTPHONE);
    if (*text == '\0' || !(GetConnectionStatus() & STATUS_SOFTPHONE_CONNECTED)) return;
    std::string bytes = text;
    // The size counts the closing NUL, so ping goes as 5 bytes. The copy supplies the writable
    // pointer that lpData needs and lasts until the dispatch returns.
    COPYDATASTRUCT data{0, static_cast<DWORD>(bytes.size() + 1), bytes.data()};
    m_pMessageEngine->DispatchMessageToSoftphone(&data);
}
