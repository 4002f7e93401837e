// CThinkItApiClient: the softphone client for ThinkIt (SoftPhoneType index
// 2). Text commands and notifications in WM_COPYDATA, unconverted, after a
// discover and attach handshake (CThinkItMessageEngine). ThinkIt's call
// notifications become MSG_TYPE_CALL_EVENT IMMs; the state machine's call
// events and the telephone's keys become ThinkIt commands. On the PSTN side
// a one- or two-digit number dialled with the send key is a contact's speed
// dial.
//
// Threads: notifications and the handshake on the main thread (the engine
// window's), the state machine's events on the I/O manager's dispatcher
// thread, as for every client (mirel_api_client.h).
#pragma once

#include <string>

#include "agent/text_command_client.h"
#include "protocol/imm_codes.h"

class CThinkItMessageEngine;

class CThinkItApiClient : public CTextCommandClient {
  public:
    CThinkItApiClient();
    ~CThinkItApiClient() override;

    void Run() override;
    void OnApiServerAttach() override;
    void OnApiServerDetach() override;
    void OnApiServerConnect() override;
    void OnApiServerDisconnect() override;
    void SetAudioDevice(int enable) override;
    void SetAudioIn(const char* name) override;
    void SetAudioOut(const char* name) override;
    void OnCallEvent(uint32_t status, uint32_t info) override;
    void HandleDTMFKey(const IMM* imm) override;
    void OnHookState(const IMM* imm) override;
    void OnVoipState(const IMM* imm) override;
    void SendMessageToApiServer(const std::string& text) override;
    void SendMessageToApiServer(const char* text) override;

    CThinkItMessageEngine* Engine() const { return m_pEngine; }
    int ProtocolVersion() const { return m_ProtocolVersion; }
    int PingCounter() const { return m_PingCounter.load(); }

  protected:
    // ThinkIt's branches of the text-command clients' notification parser.
    void ParseCall(const VString& tokens, CallSessionState& call, OutgoingEvent* event) override;
    void ParseSpeedDial(const VString& tokens, OutgoingEvent* event) override;
    bool RingOfTakenCall(const CallSessionState& call, OutgoingEvent* event) override;
    void ParseCanLeaveVoiceMail(const std::string& value) override;
    bool ParseOwnNotification(const std::string& first, const VString& tokens,
                              OutgoingEvent* event) override;

  private:
    // The code of a status word of the call on that record (id: the
    // notification's), with what the word does besides.
    uint32_t StatusWordToCode(const std::string& word, CallSessionState& call, uint32_t id,
                              bool* suppress);
    void PlaceCall(const std::string& dial);

    CThinkItMessageEngine* m_pEngine = nullptr;
};
