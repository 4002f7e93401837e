// CEyebeamMessageEngine: the EyeBeam client's window. It registers with
// EyeBeam by a sent broadcast ("m_WM_EYEBEAM_API_REGISTER", lParam 0), takes
// EyeBeam's answer on the same message from another window (lParam 1
// attach, 0 detach) and its announcement ("m_WM_EYEBEAM_API_AVAILABLE",
// which registers again), and carries IMMs to EyeBeam's window in
// WM_COPYDATA {0, 620, the IMM's wire bytes}. While EyeBeam is attached it
// looks every 10 s whether EyeBeam's window is still there (timer 16): an
// EyeBeam that ended without its detach answer has detached all the same.
#pragma once

#include "agent/message_engine.h"

constexpr uintptr_t EYEBEAM_TIMER_WINDOW_CHECK = 16;

class CEyebeamMessageEngine : public CMessageEngine {
  public:
    explicit CEyebeamMessageEngine(IMessageEngineOwner* client);
    ~CEyebeamMessageEngine() override;

    int DiscoverApiServer() override;
    void OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
    void DispatchMessageToSoftphone(COPYDATASTRUCT* data) override;
    void OnTimer(uintptr_t id) override;
    virtual CEyebeamMessageEngine* GetEngine() { return this; }

    UINT RegisterMessage() const { return m_RegisterMessage; }
    UINT AvailableMessage() const { return m_AvailableMessage; }

  private:
    IMessageEngineOwner* m_pClient;
    UINT m_RegisterMessage = 0;
    UINT m_AvailableMessage = 0;
};
