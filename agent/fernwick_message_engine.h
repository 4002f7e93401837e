// CFernwickMessageEngine: the Fernwick client's window. Fernwick's handshake
// has the shape of Skype's with its own messages: the discover is sent (not
// posted) to every window, the attach answers are 0 attached, 1 not
// available, 2 available (try again). Commands go to Fernwick's window in
// WM_COPYDATA; timer 16 is the ping.
#pragma once

#include "agent/skype_message_engine.h"

constexpr LPARAM FERNWICK_ATTACH_SUCCESS = 0;
constexpr LPARAM FERNWICK_ATTACH_NOT_AVAILABLE = 1;
constexpr LPARAM FERNWICK_ATTACH_API_AVAILABLE = 2;

class CFernwickMessageEngine : public CSkypeMessageEngine {
  public:
    explicit CFernwickMessageEngine(IMessageEngineOwner* client);
    ~CFernwickMessageEngine() override;

    int DiscoverApiServer() override;
    void OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
    void DispatchMessageToSoftphone(COPYDATASTRUCT* data) override;
    void OnTimer(uintptr_t id) override;
    void ResetApiServer() override {}

    UINT FernwickAttachMessage() const { return m_FernwickAttach; }
    UINT FernwickDiscoverMessage() const { return m_FernwickDiscover; }

  private:
    IMessageEngineOwner* m_pFernwick;
    UINT m_FernwickAttach = 0;
    UINT m_FernwickDiscover = 0;
};
