// CMessageEngine: the hidden top-level window ("MessageOnlyWindowTitle") of
// a softphone client. Softphone messages, WM_COPYDATA records, timers,
// power broadcasts and the monitor's WM_APP_MESSAGE_CHANNEL arrive here and
// go to the owner client or to the subclass of each softphone.
//
// Only the same user's programs reach the window (the desktop serves no
// other user); within that, any program may send it the channel codes and
// WM_COPYDATA, as the softphones' protocols expect.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/program_send.h"
#include "platform/desktop/window_types.h"

constexpr UINT MB_SYSTEMMODAL = 0x1000;

// Power broadcast events and the denial answer.
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr WPARAM PBT_APMQUERYSUSPEND = 0;
constexpr WPARAM PBT_APMQUERYSUSPENDFAILED = 2;
constexpr WPARAM PBT_APMSUSPEND = 4;
constexpr WPARAM PBT_APMPOWERSTATUSCHANGE = 10;
constexpr LRESULT BROADCAST_QUERY_DENY = 0x424D5144;

// The caption of the agent's message boxes.
constexpr const char* kAgentAdapterName = "Mirel Adapter";

// How often the QQ, EyeBeam and ThinkIt engines look whether their
// softphone's window is still there (their timer 16, as ThinkIt's).
constexpr UINT kSoftphoneWindowCheckMs = 10000;

// What the engine hands its owner, the softphone client (CMirelApiClient
// implements it): the engine sits below the client and knows it only so.
class IMessageEngineOwner {
  public:
    virtual ~IMessageEngineOwner() = default;
    virtual void ReloadSettings() = 0;
    virtual void OnApiServerMessage(COPYDATASTRUCT* data) = 0;
    virtual LRESULT OnPowerBroadcast(WPARAM event) = 0;
    virtual LRESULT SendAppChannelMessage(LPARAM code, HWND window) = 0;
    virtual void SetMonitorWindow(HWND hwnd) = 0;
    // What the softphones' engines tell their client: the softphone attached
    // or detached, the audio device to take, the ping due, and the client's
    // timers on the engine's window.
    virtual void OnApiServerAttach() = 0;
    virtual void OnApiServerDetach() = 0;
    virtual void SetAudioDevice(int enable) = 0;
    virtual void SendPing() = 0;
    virtual void OnEngineTimer(uintptr_t id) = 0;
};

class CMessageEngine {
  public:
    CMessageEngine();
    virtual ~CMessageEngine();
    CMessageEngine(const CMessageEngine&) = delete;
    CMessageEngine& operator=(const CMessageEngine&) = delete;

    // The engine's own operations, in slot order. The base alone is the
    // window of a client that drives no softphone (the answering machine):
    // it announces the agent and takes the monitor's channel codes.
    virtual int DiscoverApiServer() { return 0; }
    virtual void OnApiServerWindowMessage(UINT, WPARAM, LPARAM) {}
    virtual void DispatchMessageToSoftphone(COPYDATASTRUCT*) {}
    virtual CMessageEngine* GetMessageWindow() { return this; }
    virtual void OnTimer(uintptr_t id);
    virtual void ResetApiServer() {}

    // Stores the owner, creates the window and announces the agent.
    BOOL CreateMessageWindow(IMessageEngineOwner* owner);
    void AnnounceAlive(LPARAM code);
    void OnAppChannelMessage(WPARAM wparam, LPARAM lparam);
    BOOL StartTimer(uintptr_t id, UINT milliseconds);
    void StopTimer(uintptr_t id);
    // On a timer of the client: whether the softphone's window, once known,
    // is no longer a window, its program having ended without a word
    // (crashed, or killed by the system). The window is then forgotten and
    // the client takes it as the softphone's quit.
    bool SoftphoneWindowGone();

    HWND GetSafeHwnd() const { return m_hWnd; }
    HWND GetSoftphoneWindow() const { return m_SoftphoneWindow.load(); }
    void SetSoftphoneWindow(HWND hwnd) { m_SoftphoneWindow = hwnd; }
    HWND GetMonitorWindow() const { return m_MonitorWindow; }
    UINT GetChannelMessage() const { return m_ChannelMessage; }
    LPARAM GetLastChannelCode() const { return m_LastChannelCode; }
    IMessageEngineOwner* GetOwner() const { return m_pOwner; }
    // Set while a softphone is attached; cleared when the attachment ends.
    UINT IsAttached() const { return m_Attached.load(); }
    void SetAttached(UINT attached) { m_Attached = attached; }

  protected:
    virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);

    IMessageEngineOwner* m_pOwner = nullptr;
    std::string m_ClassName;
    // Written on the main thread, read by sends from the dispatcher thread.
    std::atomic<HWND> m_SoftphoneWindow{0};
    HWND m_MonitorWindow = 0;
    UINT m_RetryInterval = 3000;
    std::atomic<UINT> m_Attached{0};
    UINT m_ChannelMessage = 0;
    LPARAM m_LastChannelCode = 0;
    char m_Text[128] = {};
    HWND m_hWnd = 0;

  private:
    static LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
};
