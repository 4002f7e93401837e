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

    void OnApiServerMessage(COPYDATASTRUCT* data) override;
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

  private:
    void ParseFernwickCall(const VString& tokens, OutgoingEvent* event);
    uint32_t FernwickStatusToCode(const std::string& word, uint32_t id, OutgoingEvent* event);
    void ParseFernwickUser(const VString& tokens, OutgoingEvent* event);
    void ParseFernwickConnStatus(const std::string& word);
    void ParseFernwickUserStatus(const std::string& word);
    void ParseFernwickError(const std::string& code_text, OutgoingEvent* event);
    // The ringing event with the caller's number and handle.
    void FernwickRingStep(OutgoingEvent* event);
    bool UserAvailable() const { return GetUserStatus() != 3; }
};
