// CTelTelMessageEngine: the TelTel client's window. TelTel has no window of
// its own: the engine polls the library's readiness every 2000 ms (timer
// 16), passes every message it does not handle itself to the library's
// TelTel_WndProc, and takes the library's callbacks over to this window's
// thread (the private message "MirelTelTelLibraryEvent", wParam the event
// code), so that only the main and dispatcher threads work the client.
#pragma once

#include "agent/message_engine.h"
#include "agent/teltel_api_wrapper.h"

// What the engine calls in its client (CTelTelApiClient implements it): the
// engine's timers, the library's events on the window's thread, and the
// library, which takes every other message of the window.
class ITelTelEngineClient {
  public:
    virtual ~ITelTelEngineClient() = default;
    virtual void OnEngineTimer(uintptr_t id) = 0;
    virtual void ParseIncommingEvent(int code) = 0;
    virtual CTelTelApiWrapper& Wrapper() = 0;
};

constexpr uintptr_t TELTEL_TIMER_POLL = 16;
constexpr UINT TELTEL_POLL_MS = 2000;

class CTelTelMessageEngine : public CMessageEngine {
  public:
    explicit CTelTelMessageEngine(ITelTelEngineClient* client);
    ~CTelTelMessageEngine() override;

    int DiscoverApiServer() override;
    void OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
    void DispatchMessageToSoftphone(COPYDATASTRUCT* data) override;
    void OnTimer(uintptr_t id) override;
    virtual CTelTelMessageEngine* GetEngine() { return this; }

    // From any thread: the client's ParseIncommingEvent(code) runs on the
    // window's thread.
    void PostLibraryEvent(int code);
    UINT LibraryEventMessage() const { return m_EventMessage; }

  private:
    ITelTelEngineClient* m_pClient;
    UINT m_EventMessage = 0;
};
