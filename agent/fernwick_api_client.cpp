/*
 * Drives a softphone through text commands. The message engine reports the handshake, which leads
 * to the attach, connect and detach methods, while telephone keys and call events go out as lines
 * such as "SET CALL 12 Status onhold". Parsing, digit collection and the call state come from the
 * base classes; the methods here change the commands or go past CSkypeApiClient to a class above
 * it. Connecting sets the status bit, the audio devices and the lists, and disconnecting takes
 * them back according to the state held in m_Call.
 */
#include "agent/fernwick_api_client.h"

#include <cstdlib>
#include <cstring>

#include "agent/fernwick_message_engine.h"
#include "common/imm_names.h"
#include "common/log.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/window.h"

namespace {

const CTextCommandClient::Texts kFernwickTexts = {
    "Fernwick",
    "CFernwickApiClient",
    "LOGGED OUT Fernwick",
    "fernwickversion",
    "Your Fernwick version is old, please update Fernwick version",
    128,
    true,
};

}  // namespace

CFernwickApiClient::CFernwickApiClient() : CSkypeApiClient(kFernwickTexts) {
    // The Skype engine made by the base has no window yet: Fernwick's own
    // takes its place.
    delete m_pEngine;
    // FernwickEngine() casts m_pEngine down without a check, which holds only because the object
    // is made here. Both members have to name this one engine.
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
    SendUnconverted(text);
}

// ---- attach, connect, disconnect ----

void CFernwickApiClient::OnApiServerDetach() {
    // The first argument holds the bits to set, the second those to clear. The attached bit goes
    // here, the connected bit in OnApiServerDisconnect().
    SetConnectionStatus(0, STATUS_SOFTPHONE_ATTACHED, 0);
    OnApiServerDisconnect();
    EndCallsOfTheSoftphone();
}

void CFernwickApiClient::OnApiServerConnect() {
    if (GetOwnerDialog() != nullptr) {
        AddLogLine("API server connected!", DIR_AGENT);
        AddLogLine("===========================", DIR_AGENT);
    }
    SetConnectionStatus(STATUS_SOFTPHONE_CONNECTED, 0, 0);
    Send("get Fernwickversion");
    Send("protocol 1");
    // Names already known are kept. If there is still no playback name after loading, the choice
    // of devices is left to a worker.
    if (m_AudioDevices.GetPlaybackDeviceName().empty())
        m_AudioDevices.LoadDeviceName(GetAdapterKey().c_str());
    if (!m_AudioDevices.GetPlaybackDeviceName().empty()) {
        LogMessage("Setting audio device");
        SetAudioDevice(1);
    } else {
        LogMessage("Setting thread in order to find audio device");
        LogMessage("CFernwickApiClient::SetAudioDeviceThreadProc()");
        StartAudioDeviceWorker([this] {
            const AudioDeviceChoice devices = m_AudioDevices.Current();
            if (!devices.capture_name.empty()) {
                LogMessage("Setting audio again...");
                SetAudioIn(devices.capture_name.c_str());
            }
            if (!devices.playback_name.empty()) {
                LogMessage("Setting audio again...");
                SetAudioOut(devices.playback_name.c_str());
            }
        });
    }
    Send("search voicemails");
    // Reset before the query, so that the answers to "search friends" are not wiped.
    m_ContactList.Reset();
    Send("search friends");
}

void CFernwickApiClient::OnApiServerDisconnect() {
    const uint32_t state = m_Call.State.load();
    if (state == CALL_STATUS_RINGING) StopRingIndication();
    if (state == CALL_STATUS_RINGING || state == CALL_STATUS_INPROGRESS) ShowInCallIcon();
    const uint32_t id = m_Call.CallId.load();
    // The range test relies on the numeric order of the status codes. With call 9 in progress the
    // line is "set call 9 status finished"; with id 0 there is no call to name and nothing is
    // sent.
    if (state >= CALL_STATUS_RINGING && state <= CALL_STATUS_LOCALHOLD && id != 0)
        Send("set call " + std::to_string(id) + " status finished");  // the call id stays
    // Runs without a call too: the empty names go out as "set audio_in " and "set audio_out ".
    SetAudioIn("");
    SetAudioOut("");
    SetConnectionStatus(0, STATUS_SOFTPHONE_CONNECTED, 0);
    m_ContactList.Reset();
    ForgetOtherCalls();
    NotifyVoipConnection(false);
    m_pEngine->StopTimer(SKYPE_TIMER_PING);
}

// The argument is ignored, so 0 names the devices just as 1 does. An empty name is skipped,
// because sending it is what a disconnect does.
void CFernwickApiClient::SetAudioDevice(int) {
    if (const std::string capture = m_AudioDevices.GetCaptureDeviceName(); !capture.empty())
        SetAudioIn(capture.c_str());
    if (const std::string playback = m_AudioDevices.GetPlaybackDeviceName(); !playback.empty())
        SetAudioOut(playback.c_str());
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
    // Named with its class, so that an override in a class between is passed over; Close(),
    // OnHookState() and OnVoipState() do the same.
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
            // An ending status also drops the call's kind and sends "hook on" ahead of the status
            // line. With call id 0, "hook on" goes out alone.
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
    // Copied before CollectDialKey() sees the key, so the send key is not part of the number: 1,
    // 2, * gives "CALL 12".
    const std::string dial = GetDialString();
    if ((connection == 0 || connection == 1) && key == send_key &&
        (state == CALL_STATUS_FAILED || state >= CALL_STATUS_FINISHED) && !dial.empty()) {
        Send("CALL " + dial);
        IndicateRinging();
    }
    if (state == CALL_STATUS_INPROGRESS) Send(std::string("BTN_PRESSED ") + key);
    // Runs during a call too, so a key sent as BTN_PRESSED also ends up in the dial string.
    CollectDialKey(key, send_key, imm);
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

bool CFernwickApiClient::ParseOwnNotification(const std::string&, const VString&, OutgoingEvent*) {
    return false;  // no voice mails, no current user handle
}

void CFernwickApiClient::ParseUserStatus(const std::string& word, OutgoingEvent* event) {
    CTextCommandClient::ParseUserStatus(word, event);
}

uint32_t CFernwickApiClient::StatusWordToCode(const std::string& word, CallSessionState& call,
                                              uint32_t id, OutgoingEvent* event) {
    // These words are settled before the base can read them its own way. For the vm words, code 0
    // leads to no message to the state machine.
    if (word == "unplaced") return CALL_STATUS_UNPLACED;
    if (word == "vm_sent" || word == "vm_failed" || word == "vm_cancelled") return 0;
    return CSkypeApiClient::StatusWordToCode(word, call, id, event);
}
