// QQApiClient: the softphone client for QQ (SoftPhoneType index 1). After
// the registration handshake (CQQMessageEngine) both directions carry
// WM_COPYDATA data messages: an event code and tag-length-value items
// (qq_items.h). QQ's call statuses become MSG_TYPE_CALL_EVENT IMMs; the state
// machine's call events and the telephone's keys become QQ events; QQ is
// pointed at the adapter's playback device 500 ms after the connect; lifting
// the telephone in VoIP mode plays the message-waiting signal while voice
// messages wait.
//
// Calls at once: the record follows QQ's last word. QQ's end of a call
// beside the record's live call (a call up while another rang in after it)
// leaves the record's call alone and goes to the state machine under the
// ended call's id; the record's call, still ringing, then rings the
// telephone with its caller (call waiting). A hold or resume from the state
// machine with no call id applies only to a call up, never to one ringing.
//
// Threads: QQ's messages and the timer on the main thread (the engine
// window's), the state machine's events on the I/O manager's dispatcher
// thread, as for every client (mirel_api_client.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/mirel_api_client.h"

class CQQMessageEngine;

class QQApiClient : public CMirelApiClient {
  public:
    QQApiClient();
    ~QQApiClient() override;

    void Run() override;
    void OnApiServerMessage(COPYDATASTRUCT* data) override;
    void OnApiServerAttach() override;
    void OnApiServerDetach() override;
    void OnApiServerConnect() override;
    void OnApiServerDisconnect() override;
    void OnVoipAdapterAttach() override;
    uint32_t MapCallStatus(uint32_t status) override;
    void SetAudioDevice(int enable) override;
    // HandleCallStatusChange.
    void OnCallEvent(uint32_t status, uint32_t info) override;
    void HandleDTMFKey(const IMM* imm) override;
    void OnHookState(const IMM* imm) override;
    void OnVoipState(const IMM* imm) override;
    // Logged as "Event: 0x%x, info: " and the data bytes in hex.
    void SendEventToSoftphone(uint32_t event, const void* data, uint32_t size) override;

    void UpdateVoiceMailsState();

    CQQMessageEngine* Engine() const { return m_pEngine; }
    // The pauses between the two message-waiting signals (platform/clock by default).
    using Pause = std::function<void(int64_t ns)>;
    void SetSignalPause(Pause pause) { m_Pause = std::move(pause); }

  private:
    // An event straight through the engine, without the log line.
    void SendEventDirect(uint32_t event, const void* data, uint32_t size);
    void SendKey(uint8_t code);
    // QQ's end (as the state machine's state) of a call beside the record's
    // live call: passed on, and the record's ringing call rings the
    // telephone. False when the record follows no other live call.
    bool EndBesideTheRecord(uint32_t handle, uint32_t state);

    CQQMessageEngine* m_pEngine = nullptr;
    Pause m_Pause;
    // The last ringing call and its text (the window's thread only).
    uint32_t m_RingingId = 0;
    std::string m_RingingText;
};
