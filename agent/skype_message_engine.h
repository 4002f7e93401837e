// CSkypeMessageEngine: the Skype client's window. It performs the discover
// and attach handshake with Skype's two registered messages, carries the
// command texts to Skype's API window in WM_COPYDATA and runs the client's
// timers (16 ping, 32 voice-mail count, 48 next voice mail, 64 waiting
// signal).
#pragma once

#include "agent/message_engine.h"

constexpr LPARAM SKYPECONTROLAPI_ATTACH_SUCCESS = 0;
constexpr LPARAM SKYPECONTROLAPI_ATTACH_PENDING_AUTHORIZATION = 1;
constexpr LPARAM SKYPECONTROLAPI_ATTACH_REFUSED = 2;
constexpr LPARAM SKYPECONTROLAPI_ATTACH_NOT_AVAILABLE = 3;
constexpr LPARAM SKYPECONTROLAPI_ATTACH_API_AVAILABLE = 0x8001;

// The client's timers on the engine window.
constexpr uintptr_t SKYPE_TIMER_PING = 16;
constexpr uintptr_t SKYPE_TIMER_VOICEMAIL_COUNT = 32;
constexpr uintptr_t SKYPE_TIMER_NEXT_VOICEMAIL = 48;
constexpr uintptr_t SKYPE_TIMER_WAITING_SIGNAL = 64;

class CSkypeMessageEngine : public CMessageEngine {
  public:
    explicit CSkypeMessageEngine(IMessageEngineOwner* client);
    ~CSkypeMessageEngine() override;

    int DiscoverApiServer() override;
    void OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
    void DispatchMessageToSoftphone(COPYDATASTRUCT* data) override;
    CMessageEngine* GetMessageWindow() override { return this; }
    void OnTimer(uintptr_t id) override;
    void ResetApiServer() override;

    // The result of the last dispatch (SendMessage's), 0 when nothing went.
    LRESULT LastDispatchResult() const { return m_LastResult.load(); }
    UINT AttachMessage() const { return m_AttachMessage; }
    UINT DiscoverMessage() const { return m_DiscoverMessage; }

  private:
    IMessageEngineOwner* m_pClient;
    UINT m_AttachMessage = 0;
    UINT m_DiscoverMessage = 0;
    std::atomic<LRESULT> m_LastResult{0};
};
