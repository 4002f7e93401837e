// CQQMessageEngine: the QQ client's window. It registers with QQ by a sent
// broadcast ("WM_QQAPI_REGISTER", lParam 100), takes QQ's answer
// ("WM_QQAPI_REGISTER_RESP", wParam 2 and QQ's window) and QQ's
// announcement ("WM_QQAPI_AVAILABLE", which registers again), carries the
// data messages to QQ's window in WM_COPYDATA, and sets the audio device
// 500 ms after the connect (timer 80). While QQ is attached it looks every
// 10 s whether QQ's window is still there (timer 16): a QQ that ended
// without its shutdown event has quit all the same.
#pragma once

#include "agent/message_engine.h"

constexpr uintptr_t QQ_TIMER_SET_AUDIO_DEVICE = 80;
constexpr uintptr_t QQ_TIMER_WINDOW_CHECK = 16;
constexpr WPARAM QQ_REGISTER_ACCEPTED = 2;

class CQQMessageEngine : public CMessageEngine {
  public:
    explicit CQQMessageEngine(IMessageEngineOwner* client);
    ~CQQMessageEngine() override;

    int DiscoverApiServer() override;
    void OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
    void DispatchMessageToSoftphone(COPYDATASTRUCT* data) override;
    void OnTimer(uintptr_t id) override;
    virtual CQQMessageEngine* GetEngine() { return this; }

    UINT RegisterMessage() const { return m_RegisterMessage; }
    UINT RegisterResponseMessage() const { return m_RegisterRespMessage; }
    UINT AvailableMessage() const { return m_AvailableMessage; }

  private:
    IMessageEngineOwner* m_pClient;
    UINT m_RegisterMessage = 0;
    UINT m_RegisterRespMessage = 0;
    UINT m_AvailableMessage = 0;
};
