// CThinkItMessageEngine: the ThinkIt client's window. It discovers ThinkIt
// with a sent broadcast, takes its attach answer, and carries the command
// texts to ThinkIt's window in WM_COPYDATA. While ThinkIt is attached its
// timer 16 looks every 10 s whether ThinkIt's window is still there: a
// ThinkIt that ended without a word has quit all the same.
#pragma once

#include "agent/message_engine.h"

constexpr LPARAM THINKIT_ATTACH_SUCCESS = 0;
constexpr LPARAM THINKIT_ATTACH_PENDING_AUTHORIZATION = 1;
constexpr LPARAM THINKIT_ATTACH_REFUSED = 2;
constexpr LPARAM THINKIT_ATTACH_NOT_AVAILABLE = 3;
constexpr LPARAM THINKIT_ATTACH_API_AVAILABLE = 0x8001;
constexpr uintptr_t THINKIT_TIMER_PING = 16;

class CThinkItMessageEngine : public CMessageEngine {
  public:
    explicit CThinkItMessageEngine(IMessageEngineOwner* client);
    ~CThinkItMessageEngine() override;

    int DiscoverApiServer() override;
    void OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
    void DispatchMessageToSoftphone(COPYDATASTRUCT* data) override;
    CMessageEngine* GetMessageWindow() override { return this; }
    void OnTimer(uintptr_t id) override;

    UINT AttachMessage() const { return m_AttachMessage; }
    UINT DiscoverMessage() const { return m_DiscoverMessage; }

  private:
    IMessageEngineOwner* m_pClient;
    UINT m_DiscoverMessage = 0;
    UINT m_AttachMessage = 0;
};
