// CEyebeamMessageEngine: the EyeBeam client's window. It registers with
// EyeBeam by a sent broadcast ("m_WM_EYEBEAM_API_REGISTER", lParam 0), takes
// EyeBeam's answer on the same message from another window (lParam 1
// attach, 0 detach) and its announcement ("m_WM_EYEBEAM_API_AVAILABLE",
// which registers again), and carries IMMs to EyeBeam's window in
// WM_COPYDATA {0, 620, the IMM's wire bytes}.
#pragma once

#include "agent/message_engine.h"

class CEyebeamMessageEngine : public CMessageEngine {
  public:
    explicit CEyebeamMessageEngine(IMessageEngineOwner* client);
    ~CEyebeamMessageEngine() override;

    int DiscoverApiServer() override;
    void OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
    void DispatchMessageToSoftphone(COPYDATASTRUCT* data) override;
    virtual CEyebeamMessageEngine* GetEngine() { return this; }

    UINT RegisterMessage() const { return m_RegisterMessage; }
    UINT AvailableMessage() const { return m_AvailableMessage; }

  private:
    IMessageEngineOwner* m_pClient;
    UINT m_RegisterMessage = 0;
    UINT m_AvailableMessage = 0;
};
