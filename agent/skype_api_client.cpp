/*
 * Translates between a softphone's text commands and the adapter's call events. Incoming words
 * update a call record and fill an OutgoingEvent, while state machine events and telephone keys
 * travel the other way as commands. Voice mail borrows the same record under call id 0, with
 * m_PhoneConnection at 2, and engine timers pace its playback and the waiting signal. Attaching
 * leads to connecting, and detaching runs the disconnect first, since commands are dispatched only
 * while the connected bit is set.
 */
#include "agent/skype_api_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/imm_names.h"
#include "common/log.h"
#include "platform/clock/clock.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/window.h"
#include "platform/win32/locale_info.h"
#include "platform/win32/multi_byte.h"
#include "protocol/imm_codes.h"

namespace {

constexpr const char* kSkypeWindowClass = "tSkMainForm.UnicodeClass";
// Filled by position, so the order must follow the members of Texts.
const CTextCommandClient::Texts kSkypeTexts = {
    "Skype",
    "CSkypeApiClient",
    "LOGGED OUT SKYPE",
    "skypeversion",
    "Your Skype version is old, please update Skype version",
    0,
    true,
};

// Call states in which no call is up.
bool NoCallUp(uint32_t state) {
    // A state not listed here, a new one included, counts as a call being up and so keeps voice
    // mail from starting.
    switch (state) {
        case 0:
        case 1:
        case 3:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
            return true;
        default:
            return false;
    }
}

}  // namespace

CSkypeApiClient::CSkypeApiClient() : CSkypeApiClient(kSkypeTexts) {}

CSkypeApiClient::CSkypeApiClient(const Texts& texts)
    : CTextCommandClient(texts), m_VoiceMailMgr(this) {
    // The machine's code page changes only with a restart.
    m_CodePage = GetACP();
    // m_pEngine owns the engine; m_pMessageEngine is a second pointer to the same object, which
    // the destructor clears but does not delete.
    m_pEngine = new CSkypeMessageEngine(this);
    m_pMessageEngine = m_pEngine;
    SetSoftphoneName("Skype");
    m_bUserAvailable = 1;
    // Held as a function so that the wait between signals can be replaced; GiveSignal skips the
    // wait when it is empty.
    m_Pause = [](int64_t ns) { mirel::clock::SleepNs(ns); };
}

CSkypeApiClient::~CSkypeApiClient() {
    // Nothing may call into this client while it is taken apart: the
    // adapter's messages and the audio-device worker end first.
    CIomanClient::Stop();
    StopAudioDeviceWorker();
    m_pMessageEngine = nullptr;
    delete m_pEngine;
    m_pEngine = nullptr;
}

// Returns a copy taken under the mutex that ParseOwnNotification holds when it stores a new
// handle.
std::string CSkypeApiClient::CurrentUserHandle() const {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    return m_CurrentUserHandle;
}

void CSkypeApiClient::Run() {
    m_pEngine->DiscoverApiServer();
}

// ---- the text channel ----

void CSkypeApiClient::SendMessageToApiServer(const std::string& text) {
    SendConverted(text.c_str(), "string");
}

void CSkypeApiClient::SendMessageToApiServer(const char* text) {
    SendConverted(text, "char *");
}

// Goes from the machine's code page through UTF-16 to UTF-8. Passing -1 makes both lengths include
// the terminating null, so "ping" is dispatched as 5 bytes. Text that does not fit either
// 256-element buffer makes the conversion return 0 and is logged and dropped whole, not cut short.
// The variant only tells the two overloads apart in the log.
void CSkypeApiClient::SendConverted(const char* text, const char* variant) {
    // A null text becomes an empty one, which still converts to a single terminating null.
    if (text == nullptr) text = "";
    WCHAR wide[256];
    char utf8[256];
    const int wide_count = MultiByteToWideChar(m_CodePage, 0, text, -1, wide, 256);
    if (wide_count == 0) {
        LogMessage(
            "CSkypeApiClient::SendMessageToApiServer(%s): MultiByteToWideChar returned error!",
            variant);
        return;
    }
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide, wide_count, utf8, 256, nullptr, nullptr);
    if (length == 0) {
        LogMessage(
            "CSkypeApiClient::SendMessageToApiServer(%s): WideCharToMultiByte returned error!",
            variant);
        return;
    }
    // Logged before the connection is checked, so a line in the log does not prove that the text
    // was dispatched.
    AddLogLine(text, DIR_TO_SOFTPHONE);
    if (length > 0 && (GetConnectionStatus() & STATUS_SOFTPHONE_CONNECTED)) {
        // The structure points into utf8 on this stack frame and is valid only until this method
        // returns.
        COPYDATASTRUCT data{0, static_cast<DWORD>(length), utf8};
        m_pEngine->DispatchMessageToSoftphone(&data);
    }
}

// ---- attach, connect, disconnect ----

void CSkypeApiClient::OnApiServerAttach() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    // Matches by window class alone, whatever the title; the handle is null when there is no such
    // window.
    m_SoftphoneWindow = FindWindowA(kSkypeWindowClass, nullptr);
    AttachAndConnect();
}

void CSkypeApiClient::OnApiServerDetach() {
    // Skype's disconnect ends the record: its calls' end goes out first.
    EndCallsOfTheSoftphone();
    // Runs while the attached bit is still set; that bit is cleared last.
    OnApiServerDisconnect();
    SetConnectionStatus(0, STATUS_SOFTPHONE_ATTACHED, 0);
}

void CSkypeApiClient::OnApiServerConnect() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    // SendConverted dispatches nothing without this bit, so it has to be set before the first
    // command.
    SetConnectionStatus(STATUS_SOFTPHONE_CONNECTED, 0, 0);
    Send("get skypeversion");
    // The voicemails list and the speed dial lookup of a caller are used only when
    // m_ProtocolVersion is 5 or more.
    Send("protocol 5");
    Send("get userstatus");
    // The name is loaded only when none is held yet. If loading finds none either, the search
    // moves to a worker, which gets SetAudioDevice(1) as its callback, and connecting goes on
    // without waiting for it.
    if (m_AudioDevices.GetPlaybackDeviceName().empty())
        m_AudioDevices.LoadDeviceName(GetAdapterKey().c_str());
    if (!m_AudioDevices.GetPlaybackDeviceName().empty()) {
        LogMessage("Setting audio device");
        SetAudioDevice(1);
    } else {
        LogMessage("Setting thread in order to find audio device");
        LogMessage("CSkypeApiClient::SetAudioDeviceThreadProc()");
        StartAudioDeviceWorker([this] { SetAudioDevice(1); });
    }
    // Each list is emptied before its search goes out, so entries from an earlier connection do
    // not mix with the answer.
    m_VoiceMailMgr.Reset();
    Send("search voicemails");
    m_ContactList.Reset();
    Send("search friends");
}

void CSkypeApiClient::OnApiServerDisconnect() {
    // The id is read before SwitchCall puts 0 in the record. The finish command and the audio
    // reset go out first because the engine is reset and the connected bit cleared further down.
    const uint32_t id = m_Call.CallId.load();
    if (id != 0) Send("set call " + std::to_string(id) + " status finished");
    SetAudioDevice(0);
    m_pEngine->ResetApiServer();
    StopRingIndication();
    m_Call.SwitchCall(0, CALL_STATUS_FINISHED);
    ForgetOtherCalls();
    ClearDialString();
    SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
    m_ContactList.Reset();
    NotifyVoipConnection(false);
}

void CSkypeApiClient::SetAudioDevice(int enable) {
    // Turning the devices off means sending an empty name for each direction.
    if (enable == 0) {
        SetAudioIn("");
        SetAudioOut("");
        return;
    }
    // The adapter's own devices appear under their name and numbered
    // variants of it; the fallback device only under the odd numbers.
    static const int kAll[] = {2, 3, 4, 5, 6, 7, 8, 9};
    static const int kOdd[] = {3, 5, 7, 9};
    const AudioDeviceChoice devices = m_AudioDevices.Current();
    const bool own = devices.exact_name != 0;
    // Sends the plain name, then its numbered variants. For an own device called "Mic" that makes
    // nine commands, "Mic" and "Mic (2)" to "Mic (9)"; for the fallback device five, "Mic" and the
    // numbers 3, 5, 7 and 9. An empty name sends nothing, so that direction keeps its setting.
    auto each = [&](const std::string& plain, void (CSkypeApiClient::*set)(const char*)) {
        if (plain.empty()) return;
        (this->*set)(plain.c_str());
        const int* numbers = own ? kAll : kOdd;
        // These counts must match the lengths of kAll and kOdd.
        const size_t count = own ? 8 : 4;
        for (size_t i = 0; i < count; ++i) {
            char variant[300];
            std::snprintf(variant, sizeof variant, "%s (%d)", plain.c_str(), numbers[i]);
            (this->*set)(variant);
        }
    };
    each(devices.capture_name, &CSkypeApiClient::SetAudioIn);
    each(devices.playback_name, &CSkypeApiClient::SetAudioOut);
}

void CSkypeApiClient::SetAudioIn(const char* name) {
    Send(std::string("set audio_in ") + (name != nullptr ? name : ""));
}

void CSkypeApiClient::SetAudioOut(const char* name) {
    Send(std::string("set audio_out ") + (name != nullptr ? name : ""));
}

// Values other than 0 and 1 send nothing.
void CSkypeApiClient::ShowSoftphoneWindow(int show) {
    if (show == 1) Send("focus");
    if (show == 0) Send("minimize");
}

void CSkypeApiClient::Close() {
    if (m_VoiceMailMgr.GetVMMState() == VMM_PLAYING) StopNextVoiceMailTimer();
}

void CSkypeApiClient::SendPing() {
    Send("ping");
    // Unless the counter is set back between pings, the first two calls leave it at 1 and 2 and
    // the third reaches 3 and detaches. Zeroing it afterwards gives the next attachment a full
    // count.
    if (++m_PingCounter > 2) {
        OnApiServerDetach();
        m_PingCounter = 0;
        m_pEngine->SetAttached(0);
    }
}

void CSkypeApiClient::OnEngineTimer(uintptr_t id) {
    switch (id) {
        case SKYPE_TIMER_PING:
            SendPing();
            break;
        case SKYPE_TIMER_VOICEMAIL_COUNT:
            // VMM_SERVICE is set once the user is known to have voice mail. In another state the
            // timer is not stopped, which leaves the count to a later tick.
            if (m_VoiceMailMgr.GetVMMState() == VMM_SERVICE) {
                m_pEngine->StopTimer(SKYPE_TIMER_VOICEMAIL_COUNT);
                m_VoiceMailMgr.DumpList();
                const size_t pending = m_VoiceMailMgr.GetIdsByStatus(2, 0).size();
                if (pending > 0) {
                    m_VoiceMailMgr.SetVMMState(VMM_PENDING);
                    LogMessage("Pending Voicemails : %d messages", static_cast<int>(pending));
                }
            }
            break;
        case SKYPE_TIMER_NEXT_VOICEMAIL:
            // The timer is stopped before moving on, so one tick advances by one message; while a
            // message plays, the tick does nothing.
            if (m_VoiceMailMgr.GetVMMState() < VMM_PLAYING) {
                StopNextVoiceMailTimer();
                m_VoiceMailMgr.KeepAndPlayNext();
            }
            break;
        case SKYPE_TIMER_WAITING_SIGNAL:
            MessageWaitingSignal();
            break;
        default:
            break;
    }
}

// ---- notifications ----

bool CSkypeApiClient::ParseOwnNotification(const std::string& first, const VString& tokens,
                                           OutgoingEvent*) {
    // Returns false when the first word is none of those handled here.
    if (first == "voicemails") {
        if (m_ProtocolVersion >= 5) {
            // Token 0 is the word itself, so the ids start at 1; a bare "voicemails" adds nothing
            // and asks for nothing.
            for (size_t i = 1; i < tokens.size(); ++i)
                m_VoiceMailMgr.AddItem(std::atoi(tokens[i].c_str()), 13);
            if (tokens.size() > 1) QueryVoiceMails();
        }
    } else if (first == "voicemail") {
        ParseVoiceMail(tokens);
    } else if (first == "currentuserhandle") {
        const std::string handle = tokens.Get(1);
        {
            // Held for the store alone, so logging and sending do not run under m_TextMutex.
            std::lock_guard<std::mutex> lock(m_TextMutex);
            m_CurrentUserHandle = handle;
        }
        LogMessage("m_CurrentUserHandle %s", handle.c_str());
        Send("get user " + handle + " can_leave_vm");
    } else {
        return false;
    }
    return true;
}

bool CSkypeApiClient::ReportUserAvailable() {
    LogMessage("CSkypeApiClient m_bUserAvailable = %d", static_cast<int>(m_bUserAvailable.load()));
    return m_bUserAvailable.load() == 1;
}

// Reads tokens as word, id, property, value. An incoming call is identified by a chain of
// questions: ringing asks for the type, the type for the partner handle, and the handle for a
// speed dial (Kind 1) or a telephone number (Kind 3). The ring event is put together once the last
// answer is in, so that it can name the caller.
void CSkypeApiClient::ParseCall(const VString& tokens, CallSessionState& call,
                                OutgoingEvent* event) {
    // An id that is not a number gives 0, and the state switch below then uses kAnyCall instead of
    // a particular call.
    const uint32_t id = static_cast<uint32_t>(std::atoi(tokens.Get(1).c_str()));
    const std::string property = tokens.Get(2);
    // The telephone's ring indication is the record's call's.
    const bool own = !IsOtherCall(call);
    event->send = true;
    if (property == "status" || property == "pstn_status") {
        uint32_t code = 0;
        if (property == "status") {
            // Has to run before SwitchStateOf: for routing and a new ringing call it puts the id
            // into the record, and the check below compares against that id.
            code = StatusWordToCode(tokens.Get(3), call, id, event);
        } else if (tokens.Get(5) == "busy") {
            code = CALL_STATUS_BUSY;
        } else if (tokens.Get(4) == "pstn" && tokens.Get(5) == "hangup") {
            // With tokens "call 5 pstn_status x pstn hangup", tokens 4 and 5 give the finished
            // code.
            code = CALL_STATUS_FINISHED;
        }
        event->code = code;
        // Only while the record holds this call; a late word of a call the
        // agent ended goes no further.
        if (!call.SwitchStateOf(id != 0 ? id : CallSessionState::kAnyCall, code))
            event->send = false;
        LogMessage("Incoming %s Event: %s, callid:%d", m_Texts.name,
                   FormatImmEventName(MSG_TYPE_CALL_EVENT, code).c_str(),
                   static_cast<int>(call.CallId.load()));
    } else if (property == "type") {
        const std::string word = tokens.Get(3);
        // Other type words leave Kind as it was, and the partner handle is asked for either way.
        if (word == "incoming_p2p") call.Kind = 1;
        if (word == "incoming_pstn") call.Kind = 3;
        Send("get call " + std::to_string(call.CallId.load()) + " partner_handle");
    } else if (property == "partner_handle") {
        event->send = false;
        call.SetPartnerHandle(tokens.size() >= 4 ? tokens[3] : std::string("UknownName"));
        const uint32_t kind = call.Kind.load();
        // Kind 1 and Kind 3 each need one more answer, so their ring waits. The remaining calls
        // ring from here, provided the user is available and the call is still ringing, as it may
        // have ended while the answer was on its way.
        if (kind == 1 && m_ProtocolVersion >= 5) {
            Send("get user " + call.PartnerHandle() + " speeddial");
        } else if (kind == 3) {
            Send("get call " + std::to_string(call.CallId.load()) + " pstn_number");
        } else {
            event->code = CALL_STATUS_RINGING;
            event->send = ReportUserAvailable() && call.State.load() == CALL_STATUS_RINGING;
        }
    } else if (property == "pstn_number") {
        ReportUserAvailable();
        call.SetCallerNumber(tokens.size() >= 4 ? tokens[3] : std::string("+0000000"));
        if (own) IndicateRinging();
        // The number is the last answer of the Kind 3 chain, so the ring event now carries both
        // number and handle.
        event->code = CALL_STATUS_RINGING;
        event->text1 = call.CallerNumber();
        event->text2 = call.PartnerHandle();
    } else {
        ParseCommonCallProperty(tokens, call, event);
    }
}

// Turns a status word into a call code and does what the word implies for the record, the icon and
// the ring indication. It can also clear event->send when the word should not be reported. Unknown
// words give 0, as "earlymedia" does.
uint32_t CSkypeApiClient::StatusWordToCode(const std::string& word, CallSessionState& call,
                                           uint32_t id, OutgoingEvent* event) {
    // The telephone's indication and dial string are the record's call's.
    const bool own = !IsOtherCall(call);
    // Kind is cleared for whichever call ended, but the telephone is left alone when the word
    // concerns another call.
    auto ended = [&] {
        call.Kind = 0;
        if (!own) return;
        StopRingIndication();
        ClearDialString();
    };
    if (word == "routing") {
        // The record takes over the id from the softphone here, so later words with that id match
        // it.
        call.SetCallId(id);
        return CALL_STATUS_ROUTING;
    }
    if (word == "earlymedia") return 0;
    if (word == "failed") return CALL_STATUS_FAILED;
    if (word == "ringing") {
        // The word alone does not ring the telephone: the caller is still unknown, and the
        // question about the type starts the chain in ParseCall.
        event->send = false;
        if (InVoiceMailMode()) {
            // Voice mail keeps id 0 in the record, so a caller who rings during it is turned away
            // with a finish command.
            if (m_Call.CallId.load() == 0)
                Send("set call " + std::to_string(id) + " status finished");
        } else if (id != call.CallId.load() || !call.Live()) {
            // Not again for the ringing of a call the record has live.
            call.SwitchCall(id, CALL_STATUS_RINGING);
            Send("get call " + std::to_string(id) + " type");
        }
        return CALL_STATUS_RINGING;
    }
    if (word == "inprogress") {
        if (own) {
            StopRingIndication();
            ShowInCallIcon();
        }
        return CALL_STATUS_INPROGRESS;
    }
    // Both words give the local hold code; only "remotehold" tells that the other side holds the
    // call.
    if (word == "onhold" || word == "localhold") return CALL_STATUS_LOCALHOLD;
    if (word == "remotehold") return CALL_STATUS_REMOTEHOLD;
    if (word == "finished" || word == "vm_failed") {
        // A Kind left at 1 would make UpdateVoiceMailSignal return early and suppress the waiting
        // signal.
        call.Kind = 0;
        if (own) {
            StopRingIndication();
            ShowIdleIcon();
            ClearDialString();
        }
        return CALL_STATUS_FINISHED;
    }
    if (word == "missed") {
        ended();
        return CALL_STATUS_MISSED;
    }
    if (word == "refused") {
        ended();
        // Callers are turned away during voice mail by the ringing branch above, so a refusal is
        // not reported then.
        if (InVoiceMailMode()) event->send = false;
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
    if (word == "vm_sent") {
        ended();
        if (own) ShowIdleIcon();
        return CALL_STATUS_FINISHED;
    }
    if (word == "vm_cancelled") {
        ended();
        return CALL_STATUS_FINISHED;
    }
    return 0;
}

// Fills the event from what the call already holds, without asking the softphone again. The event
// keeps a pointer to the call, so the call has to outlive it. An unavailable user gets a filled
// event with send off.
void CSkypeApiClient::RingStep(const CallSessionState& call, OutgoingEvent* event) {
    event->send = ReportUserAvailable();
    event->type = MSG_TYPE_CALL_EVENT;
    event->code = CALL_STATUS_RINGING;
    event->text1 = call.CallerNumber();
    event->text2 = call.PartnerHandle();
    event->call = &call;
    LogMessage("CALLER ID NUMBER: %s", event->text1.c_str());
}

bool CSkypeApiClient::RingOfTakenCall(const CallSessionState& call, OutgoingEvent* event) {
    // Not before its caller is asked for: the answer rings it.
    if (call.PartnerHandle().empty() && call.CallerNumber().empty()) return false;
    // RingStep sets send from the user's availability, so this returns false for an unavailable
    // user too.
    RingStep(call, event);
    return event->send;
}

void CSkypeApiClient::ParseSpeedDial(const VString& tokens, OutgoingEvent* event) {
    const std::string handle = tokens.Get(1);
    const int count = static_cast<int>(tokens.size());
    // Four tokens mean that a speed dial is set, as in "user bob speeddial 12"; with three there
    // is no value and the contact's entry is left alone.
    if (count == 4) m_ContactList.SetSpeedDial(handle, tokens[3]);
    // Only the ringing caller's own answer identifies the caller: the
    // contact list asks for every contact's speed dial, and those answers
    // may arrive while a call rings.
    CallSessionState* call = CallOfPartner(handle);
    if (call != nullptr && call->State.load() == CALL_STATUS_RINGING) {
        if (m_ProtocolVersion >= 5) {
            LogMessage("m_Tokenizer.CountTokens() %d", count);
            // A caller without a speed dial rings with a placeholder number.
            call->SetCallerNumber(count == 4 ? tokens[3] : std::string("00000"));
            RingStep(*call, event);
        }
        if (!IsOtherCall(*call)) IndicateRinging();
    }
}

// Values other than "true" and "false" leave the voice mail state unchanged.
void CSkypeApiClient::ParseCanLeaveVoiceMail(const std::string& value) {
    if (value == "true") {
        m_VoiceMailMgr.SetVMMState(VMM_SERVICE);
        LogMessage("can_leave_vm = true");
    } else if (value == "false") {
        m_VoiceMailMgr.SetVMMState(VMM_NO_SERVICE);
        LogMessage("can_leave_vm = false");
    }
}

void CSkypeApiClient::ParseVoiceMail(const VString& tokens) {
    const std::string id_text = tokens.Get(1);
    const int id = std::atoi(id_text.c_str());
    const std::string property = tokens.Get(2);
    const std::string value = tokens.Get(3);
    // Status and type arrive as separate notifications, so an item is filled in piece by piece.
    if (property == "status") {
        LogMessage("VoiceMail status: id=%s,  status=%s", id_text.c_str(), value.c_str());
        if (value == "deleting") {
            m_VoiceMailMgr.RemoveItem(id);
        } else if (value == "notdownloaded") {
            m_VoiceMailMgr.AddNewItem(id, 0);
        } else {
            m_VoiceMailMgr.SetStatusText(id, value);
        }
    } else if (property == "type") {
        LogMessage("VoiceMail type: id=%s,  type=%s", id_text.c_str(), value.c_str());
        m_VoiceMailMgr.SetTypeText(id, value);
    }
}

void CSkypeApiClient::ParseUserStatus(const std::string& word, OutgoingEvent* event) {
    LogMessage("%s User Status: %s", m_Texts.name, word.c_str());
    // Offline reports the connection as lost, while "dnd" below only marks the user unavailable
    // and leaves the user status and the connection as they are. Other words count as available.
    if (word == "offline") {
        SetUserStatus(1);
        m_bUserAvailable = 0;
        LogMessage("CSkypeApiClient User is not Available !");
        NotifyVoipConnection(false);
        return;
    }
    if (word == "dnd") {
        m_bUserAvailable = 0;
        LogMessage("CSkypeApiClient User is not Available !");
        return;
    }
    // Only the change to status 2 is reported, so repeated available words do not notify again.
    if (GetUserStatus() != 2) {
        SetUserStatus(2);
        NotifyVoipConnection(true);
    }
    if (m_bUserAvailable.load() == 0) {
        m_bUserAvailable = 1;
        LogMessage("CSkypeApiClient User is Available !");
        LogMessage("CSkypeApiClient Trying to ring after mode change from DND to available!");
        // A call that began while the user was unavailable is in the record as ringing although no
        // ring event went out, so the event is made up for now.
        if (m_Call.State.load() == CALL_STATUS_RINGING) RingStep(m_Call, event);
    }
}

// ---- the state machine's events and the telephone's keys ----

void CSkypeApiClient::OnCallEvent(uint32_t status, uint32_t call_id) {
    std::string word;
    switch (status) {
        case CALL_STATUS_UNPLACED:
        case CALL_STATUS_ROUTING:
            word = "unplaced";
            break;
        case CALL_STATUS_RINGING:
            word = "ringing";
            break;
        case CALL_STATUS_ONHOLD:
            word = "onhold";
            break;
        case CALL_STATUS_REMOTEHOLD:
            word = "remotehold";
            break;
        case CALL_STATUS_INPROGRESS:
        case CALL_STATUS_OFFHOLD:
            // Call id 0 stands for voice mail here, not for a call of the softphone.
            if (m_Call.CallId.load() == 0) StopWaitingSignalTimer();
            word = "inprogress";
            break;
        case CALL_STATUS_LOCALHOLD:
            // These three conditions together are what GoToVoiceMail sets up, so a hold now ends
            // the playback instead of holding a call.
            if (GetPhoneConnection() == 2 && m_Call.CallId.load() == 0 &&
                m_Call.State.load() == CALL_STATUS_INPROGRESS)
                EndPlaybackOnLocalHold();
            word = "onhold";
            break;
        case CALL_STATUS_FAILED:
        case CALL_STATUS_FINISHED:
        case CALL_STATUS_MISSED:
        case CALL_STATUS_REFUSED:
        case CALL_STATUS_BUSY:
        case CALL_STATUS_CANCELLED:
            word = "finished";
            // The agent's own call (voice mail), not one the softphone's word
            // put in the record meanwhile.
            m_Call.SwitchLiveCall(0, CALL_STATUS_FINISHED);
            m_Call.Kind = 0;
            // Goes out whatever the call_id, unlike the status command at the end.
            Send("hook on");
            StopRingIndication();
            break;
        default:
            break;
    }
    // Id 0 names no call of the softphone, so voice mail's own events send no status command.
    if (call_id != 0) Send("SET CALL " + std::to_string(call_id) + " Status " + word);
}

void CSkypeApiClient::HandleDTMFKey(const IMM* imm) {
    // The key's character is the low byte of Info.
    const char key = static_cast<char>(imm->Info & 0xFF);
    const char send_key = m_pSettings != nullptr ? m_pSettings->SendKey.load() : '*';
    const uint32_t connection = GetPhoneConnection();
    if (connection == 0 || connection == 1) {
        const uint32_t state = m_Call.State.load();
        const std::string dial = GetDialString();
        // The send key dials only when digits are waiting and the state is 3 or at least 9; during
        // a call it does not dial.
        if (key == send_key && (state == 3 || state >= 9) && !dial.empty()) {
            Send("CALL " + dial);
            StopWaitingSignalTimer();
            IndicateRinging();
        }
    } else if (connection == 2 && m_VoiceMailMgr.GetVMMState() >= VMM_MODE) {
        switch (key) {
            case '1':
                // Keys 1 to 3 stop the timer first; otherwise its tick could move on to the next
                // message right after the user's choice.
                StopNextVoiceMailTimer();
                m_VoiceMailMgr.PlayCurrent();
                break;
            case '2':
                StopNextVoiceMailTimer();
                m_VoiceMailMgr.DeleteCurrent();
                break;
            case '3':
                StopNextVoiceMailTimer();
                m_VoiceMailMgr.KeepAndPlayNext();
                break;
            case '9':
                m_VoiceMailMgr.DeleteAll();
                break;
            default:
                break;
        }
    }
    // One key both leaves and enters voice mail. With connection 2 it ends playback and resets the
    // connection; otherwise it asks for voice mail mode, but only with no digits waiting and no
    // call up. A "*" that is the send key and has digits before it therefore does not ask for
    // voice mail.
    if (key == '*') {
        StopWaitingSignalTimer();
        if (GetPhoneConnection() == 2) {
            SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 0, nullptr, nullptr,
                               nullptr);
            m_VoiceMailMgr.StopPlayback();
            m_PhoneConnection = 0;
            ClearDialString();
            m_Call.SwitchState(CALL_STATUS_FINISHED);
        } else if (GetDialString().empty() && NoCallUp(m_Call.State.load())) {
            SendAgentStatus(AgentEnterVoicemailMode);
        }
    }
    // Passes the key on to a running call. A "*" that has just left voice mail is not passed on,
    // because the state was switched to finished above.
    if (m_Call.State.load() == CALL_STATUS_INPROGRESS) Send(std::string("BTN_PRESSED ") + key);
    // Only the first digit needs this, as the signal is already stopped for the following ones.
    if (key >= '0' && key <= '9' && GetDialString().empty()) StopWaitingSignalTimer();
    // Runs last so that the tests above see the dial string as it was before this key.
    CollectDialKey(key, send_key, imm);
}

void CSkypeApiClient::OnKeypadEvent(const IMM* imm) {
    // Keypad events count only while the connection is 0.
    if (GetPhoneConnection() != 0) return;
    const uint32_t code = imm->Info;
    // Codes 0 to 9 are the digits themselves, so code 7 appends '7'.
    if (code <= 9) {
        if (GetDialString().empty()) StopWaitingSignalTimer();
        AppendDialString(static_cast<char>('0' + code));
        return;
    }
    switch (code) {
        case 14:
            Send("focus");
            Send("btn_released skype");
            break;
        case 16:
            // Waiting digits are dialled; with none, the press is handed to the softphone as its
            // "yes" button. Below the finished state nothing is sent.
            if (m_Call.State.load() >= CALL_STATUS_FINISHED) {
                const std::string dial = GetDialString();
                if (!dial.empty()) {
                    Send("CALL " + dial);
                    StopWaitingSignalTimer();
                    IndicateRinging();
                } else {
                    Send("focus");
                    Send("btn_released yes");
                }
            }
            break;
        case 17:
            StopRingIndication();
            ClearDialString();
            Send("hook on");
            break;
        case 18:
            Send("focus");
            Send("btn_released up");
            break;
        case 19:
            Send("focus");
            Send("btn_released down");
            break;
        default:
            // An unlisted code drops a number entered halfway.
            ClearDialString();
            break;
    }
}

void CSkypeApiClient::OnHookState(const IMM* imm) {
    // Info 1 ends playback and the call state and returns connection 2 to 0; Info 0 on an idle
    // connection works out the waiting signal anew. The base class handles the event last, after
    // these changes.
    if (imm->Info == 1) {
        if (m_VoiceMailMgr.GetVMMState() >= VMM_MODE) {
            SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 0, nullptr, nullptr,
                               nullptr);
            m_VoiceMailMgr.StopPlayback();
        }
        // Without settings, no message counts as waiting.
        const uint32_t waiting =
            m_pSettings != nullptr ? m_pSettings->VoiceMessageWaiting.load() : 0;
        if (m_VoiceMailMgr.HasUnplayedIncoming() || waiting != 0) StopWaitingSignalTimer();
        m_Call.SwitchState(CALL_STATUS_FINISHED);
        StopNextVoiceMailTimer();
        if (GetPhoneConnection() == 2) m_PhoneConnection = 0;
    } else if (imm->Info == 0 && GetPhoneConnection() == 0) {
        UpdateVoiceMailSignal();
    }
    CMirelApiClient::OnHookState(imm);
}

void CSkypeApiClient::OnVoipState(const IMM* imm) {
    if (imm->Info == 0) {
        // During voice mail the record is in progress, so this returns early and leaves the VMM
        // state for the test below.
        UpdateVoiceMailSignal();
        ClearDialString();
    } else {
        StopWaitingSignalTimer();
    }
    // Voice mail ends for either value of Info.
    if (m_VoiceMailMgr.GetVMMState() >= VMM_MODE) {
        SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 0, nullptr, nullptr, nullptr);
        m_Call.SwitchState(CALL_STATUS_FINISHED);
        StopNextVoiceMailTimer();
        m_VoiceMailMgr.StopPlayback();
    }
    CMirelApiClient::OnVoipState(imm);
}

// ---- voice mail ----

void CSkypeApiClient::QueryVoiceMails() {
    const std::vector<int> ids = m_VoiceMailMgr.GetAllIds();
    LogMessage("m_VoiceMailMgr.Count() = %d", static_cast<int>(ids.size()));
    // The list gives ids only, so each item needs two questions: three ids make six commands.
    for (int id : ids) {
        Send("get voicemail " + std::to_string(id) + " status");
        Send("get voicemail " + std::to_string(id) + " type");
    }
    if (!ids.empty()) {
        m_VoiceMailMgr.SetVMMState(VMM_LISTED);
        // Gives the answers time to come in; the tick then counts the pending messages.
        m_pEngine->StartTimer(SKYPE_TIMER_VOICEMAIL_COUNT, 2000);
        m_VoiceMailMgr.DumpList();
    }
}

void CSkypeApiClient::GiveSignal(uint32_t a, uint32_t b, uint32_t c, uint32_t d, int times,
                                 int64_t pause_ns) {
    // Each signal is followed by the pause, the last one included, and the pause holds up the
    // calling thread.
    for (int i = 0; i < times; ++i) {
        RequestPlaybackSignal(a, b, c, d);
        if (pause_ns > 0 && m_Pause) m_Pause(pause_ns);
    }
}

void CSkypeApiClient::MessageWaitingSignal() {
    // Two signals with 100 ms after each, so a call takes about 200 ms.
    GiveSignal(1, 4000, 600, 80, 2, 100'000'000);
}

void CSkypeApiClient::UpdateVoiceMailSignal() {
    LogMessage("m_VoiceMailMgr.GetVMMState()=%d", m_VoiceMailMgr.GetVMMState());
    // No waiting signal during a call, nor while the record is of Kind 1.
    if (m_Call.State.load() == CALL_STATUS_INPROGRESS || m_Call.Kind.load() == 1) return;
    // The state is worked out from scratch, from empty through listed to pending. With an empty
    // list and VoiceMessageWaiting at 1 it goes to pending, the signal sounds and the timer may
    // start, and the last line sets it back to empty.
    m_VoiceMailMgr.SetVMMState(VMM_EMPTY);
    if (!m_VoiceMailMgr.IsEmpty()) m_VoiceMailMgr.SetVMMState(VMM_LISTED);
    const uint32_t waiting = m_pSettings != nullptr ? m_pSettings->VoiceMessageWaiting.load() : 0;
    if (LowCost() == 0 && (m_VoiceMailMgr.HasUnplayedIncoming() || waiting != 0)) {
        m_VoiceMailMgr.SetVMMState(VMM_PENDING);
        MessageWaitingSignal();
        if (m_Call.State.load() == CALL_STATUS_FINISHED) StartWaitingSignalTimer();
    }
    if (m_VoiceMailMgr.IsEmpty()) m_VoiceMailMgr.SetVMMState(VMM_EMPTY);
}

void CSkypeApiClient::StartNextVoiceMailTimer() {
    // The wait leaves the user time to press a key before the next message plays; in another state
    // no timer is started.
    if (m_VoiceMailMgr.GetVMMState() == VMM_MODE)
        m_pEngine->StartTimer(SKYPE_TIMER_NEXT_VOICEMAIL, 5000);
}

void CSkypeApiClient::StopNextVoiceMailTimer() {
    m_pEngine->StopTimer(SKYPE_TIMER_NEXT_VOICEMAIL);
}

void CSkypeApiClient::StartWaitingSignalTimer() {
    // The timer's tick repeats the signal without looking at the call, so code that puts a call up
    // has to stop this timer itself.
    if (m_Call.State.load() == CALL_STATUS_FINISHED)
        m_pEngine->StartTimer(SKYPE_TIMER_WAITING_SIGNAL, 2500);
}

void CSkypeApiClient::StopWaitingSignalTimer() {
    m_pEngine->StopTimer(SKYPE_TIMER_WAITING_SIGNAL);
}

void CSkypeApiClient::GoToVoiceMail() {
    const uint32_t state = m_Call.State.load();
    LogMessage("CSkypeApiClient::GoToVoiceMail called. Call session state is %d",
               static_cast<int>(state));
    if (!NoCallUp(state)) return;
    LogMessage("Going to Skype Voice Mail...");
    // The connection and the VMM state are set before the in-progress event goes out, because the
    // handlers for holds, keys and hook changes recognise voice mail by them.
    m_PhoneConnection = 2;
    m_VoiceMailMgr.SetVMMState(VMM_MODE);
    StopWaitingSignalTimer();
    SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_INPROGRESS, 0, nullptr, nullptr, nullptr);
    // Id 0 marks the call as voice mail's own, which OnCallEvent and the ringing branch rely on.
    m_Call.SwitchCall(0, CALL_STATUS_INPROGRESS);
    // The list has to be built before PlayCurrent.
    m_VoiceMailMgr.BuildPlayList();
    m_VoiceMailMgr.PlayCurrent();
}

void CSkypeApiClient::EndPlaybackOnLocalHold() {
    // Leaving 2 keeps later keys and a playback's end from being treated as voice mail.
    m_PhoneConnection = 1;
    // Both timers stop before the playback does, so no tick starts the next message or signal.
    StopNextVoiceMailTimer();
    StopWaitingSignalTimer();
    m_VoiceMailMgr.StopPlayback();
    // The voice mail's own call (id 0), not a call the softphone's word put
    // in the record since the look.
    m_Call.SwitchLiveCall(0, CALL_STATUS_FINISHED);
    SendToStateMachine(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 0, nullptr, nullptr, nullptr);
}

void CSkypeApiClient::OnStartVoiceMailPlayback(VoiceMailItem* item) {
    LogMessage("OnStartVoiceMailPlayback() VmId=%d", item != nullptr ? item->Id : -1);
}

void CSkypeApiClient::OnEndVoiceMailPlayback(VoiceMailItem* item) {
    LogMessage("OnEndVoiceMailPlayback() VmId=%d", item != nullptr ? item->Id : -1);
    // After the last message no timer is started. Otherwise one signal sounds and the next message
    // is scheduled, but only if the telephone is still on voice mail.
    if (m_VoiceMailMgr.IsLastItem(item)) {
        OnVoiceMailPlaybackLastMessage();
    } else {
        GiveSignal(1, 5000, 1200, 300, 1, 0);
        if (GetPhoneConnection() == 2) StartNextVoiceMailTimer();
    }
    // Once no unplayed message is left, there is nothing to signal for.
    if (!m_VoiceMailMgr.HasUnplayedIncoming()) StopWaitingSignalTimer();
}

void CSkypeApiClient::OnVoiceMailPlaybackLastMessage() {
    LogMessage("OnVoiceMailPlaybackLastMessage()");
    StopNextVoiceMailTimer();
    // Three signals, the first two followed by a pause.
    GiveSignal(1, 5000, 1200, 200, 2, 200'000'000);
    GiveSignal(1, 5000, 1200, 200, 1, 0);
}
