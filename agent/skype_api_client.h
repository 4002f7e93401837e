// CSkypeApiClient: the agent's client of the Skype softphone (softphone
// index 0). It attaches to Skype through its window-message handshake,
// speaks Skype's text commands (sent as UTF-8) and notifications, turns
// Skype's call notifications into call events for the telephony state
// machine and the state machine's events and the telephone's keys into
// Skype commands, keeps the user's contacts and voice mails, and plays the
// voice mails to the telephone.
//
// Threads: the notifications, the handshake and the timers run on the main
// thread (the engine window); the state machine's events on the I/O
// manager's dispatcher thread; the audio-device worker of the base on its
// own. As in the base, no lock is held across a send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/skype_message_engine.h"
#include "agent/text_command_client.h"
#include "agent/voice_mail_manager.h"
#include "protocol/imm_codes.h"

class CSkypeApiClient : public CTextCommandClient, public IVoiceMailOwner {
  public:
    CSkypeApiClient();
    ~CSkypeApiClient() override;

    void Run() override;
    void OnApiServerAttach() override;
    void OnApiServerDetach() override;
    void OnApiServerConnect() override;
    void OnApiServerDisconnect() override;
    void ShowSoftphoneWindow(int show) override;
    void SetAudioDevice(int enable) override;
    void SetAudioIn(const char* name) override;
    void SetAudioOut(const char* name) override;
    void OnCallEvent(uint32_t status, uint32_t call_id) override;
    void HandleDTMFKey(const IMM* imm) override;
    void OnKeypadEvent(const IMM* imm) override;
    void GoToVoiceMail() override;
    void Close() override;
    void SendPing() override;
    void OnHookState(const IMM* imm) override;
    void OnVoipState(const IMM* imm) override;
    // Converts the ANSI text (with its NUL, at most 256 characters) to UTF-8
    // (at most 256 bytes) and sends it while connected; a text that does not
    // convert is logged and dropped.
    void SendMessageToApiServer(const std::string& text) override;
    void SendMessageToApiServer(const char* text) override;

    // The voice-mail manager's calls.
    void OnStartVoiceMailPlayback(VoiceMailItem* item) override;
    void OnEndVoiceMailPlayback(VoiceMailItem* item) override;
    void OnVoiceMailPlaybackLastMessage();

    // A tick of one of the engine's timers.
    void OnEngineTimer(uintptr_t id) override;
    void QueryVoiceMails();
    void UpdateVoiceMailSignal();
    void StartNextVoiceMailTimer();
    void StartWaitingSignalTimer();
    void StopWaitingSignalTimer();
    void StopNextVoiceMailTimer();

    // The pause between repeated signals blocks the calling thread; tests on
    // the virtual clock advance it instead.
    using Pause = std::function<void(int64_t ns)>;
    void SetSignalPause(Pause pause) { m_Pause = std::move(pause); }

    CSkypeMessageEngine* Engine() const { return m_pEngine; }
    VoiceMailManager& VoiceMails() { return m_VoiceMailMgr; }
    std::string CurrentUserHandle() const;
    uint32_t IsUserAvailable() const { return m_bUserAvailable.load(); }
    int ProtocolVersion() const { return m_ProtocolVersion; }
    int PingCounter() const { return m_PingCounter.load(); }

  protected:
    // For a client whose softphone speaks Skype's language with its own words.
    explicit CSkypeApiClient(const Texts& texts);

    void Send(const std::string& text) { SendMessageToApiServer(text.c_str()); }
    void ParseCall(const VString& tokens, CallSessionState& call, OutgoingEvent* event) override;
    void ParseSpeedDial(const VString& tokens, OutgoingEvent* event) override;
    bool RingOfTakenCall(const CallSessionState& call, OutgoingEvent* event) override;
    void ParseCanLeaveVoiceMail(const std::string& value) override;
    void ParseUserStatus(const std::string& word, OutgoingEvent* event) override;
    bool ParseOwnNotification(const std::string& first, const VString& tokens,
                              OutgoingEvent* event) override;
    // The code of a status word of the call on that record (id: the
    // notification's), with what the word does besides.
    virtual uint32_t StatusWordToCode(const std::string& word, CallSessionState& call, uint32_t id,
                                      OutgoingEvent* event);
    // Whether a ringing call may ring the telephone now (logged).
    virtual bool ReportUserAvailable();
    // Voice-mail playback holds the telephone (phone connection 2).
    virtual bool InVoiceMailMode() const { return GetPhoneConnection() == 2; }
    void ParseVoiceMail(const VString& tokens);
    // The ringing event of that call, with its caller.
    void RingStep(const CallSessionState& call, OutgoingEvent* event);
    void GiveSignal(uint32_t a, uint32_t b, uint32_t c, uint32_t d, int times, int64_t pause_ns);
    void MessageWaitingSignal();
    void EndPlaybackOnLocalHold();

    VoiceMailManager m_VoiceMailMgr;
    std::string m_CurrentUserHandle;
    std::atomic<uint32_t> m_bUserAvailable{1};
    CSkypeMessageEngine* m_pEngine = nullptr;
    Pause m_Pause;

  private:
    // The ANSI code page of the texts it sends.
    UINT m_CodePage = 1252;
    void SendConverted(const char* text, const char* variant);
};
