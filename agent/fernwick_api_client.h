// CFernwickApiClient: the client of the Fernwick softphone, whose
// programming interface has the shape of Skype's. It works as the Skype
// client (CSkypeApiClient) but for its own handshake messages
// (CFernwickMessageEngine), commands sent unconverted, "get Fernwickversion"
// and "protocol 1" on connect, no voice mail, the user's availability as its
// user status (3: do-not-disturb), and its own log texts. The agent creates
// it for no SoftPhoneType index; programs and tests construct it.
#pragma once

#include <string>

#include "agent/skype_api_client.h"

class CFernwickMessageEngine;

class CFernwickApiClient : public CSkypeApiClient {
  public:
    CFernwickApiClient();
    ~CFernwickApiClient() override;

    void OnApiServerDetach() override;
    void OnApiServerConnect() override;
    void OnApiServerDisconnect() override;
    void ShowSoftphoneWindow(int show) override;
    void SetAudioDevice(int enable) override;
    void OnCallEvent(uint32_t status, uint32_t call_id) override;
    void HandleDTMFKey(const IMM* imm) override;
    void OnKeypadEvent(const IMM* imm) override;
    void GoToVoiceMail() override;
    void Close() override;
    void OnHookState(const IMM* imm) override;
    void OnVoipState(const IMM* imm) override;
    // Sent as they are: no character-set conversion.
    void SendMessageToApiServer(const std::string& text) override;
    void SendMessageToApiServer(const char* text) override;

    CFernwickMessageEngine* FernwickEngine() const;

  protected:
    // The deltas of Skype's notification parser.
    bool ParseOwnNotification(const std::string& first, const VString& tokens,
                              OutgoingEvent* event) override;
    void ParseUserStatus(const std::string& word, OutgoingEvent* event) override;
    void ParseCanLeaveVoiceMail(const std::string&) override {}
    uint32_t StatusWordToCode(const std::string& word, CallSessionState& call, uint32_t id,
                              OutgoingEvent* event) override;
    // Available unless do-not-disturb (user status 3); not logged.
    bool ReportUserAvailable() override { return GetUserStatus() != 3; }
    bool InVoiceMailMode() const override { return false; }
};
