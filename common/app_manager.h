// MirelAppManager: how the agent and the monitor find each other, keep to
// one instance each and ask each other to quit. One per process: a hidden
// top-level window titled "MirelDeviceMessageReceiver:<id>" and a named
// mutex of the same name, and the registered message
// WM_APP_MESSAGE_CHANNEL, whose codes (in lParam) are listed below.
//
// Only the same user's programs reach the hidden window (the desktop
// serves no other user), so a quit request always comes from one of them.
#pragma once

#include <map>
#include <string>

#include "platform/desktop/window.h"
#include "platform/win32/handle_table.h"

constexpr int APM_APP_ID_MONITOR = 1;
constexpr int APM_APP_ID_AGENT = 2;

// Codes of WM_APP_MESSAGE_CHANNEL (lParam).
constexpr LPARAM AgentNotifyAlive = 0;
constexpr LPARAM MonitorNotifyAlive = 1;
constexpr LPARAM MonitorNotifyRegistryChanges = 2;
constexpr LPARAM AgentNotifyClosing = 3;
constexpr LPARAM MonitorNotifyBringToFront = 5;
constexpr LPARAM MonitorNotifyAgentShutdown = 8;
constexpr LPARAM MonitorNotifyReload = 11;
constexpr LPARAM APM_MIREL_QUITAPP = 0x300;

constexpr const char* kAppManagerWindowClass = "MirelAppManagerWindow";
constexpr const char* kAppManagerWindowName = "MirelDeviceMessageReceiver";
constexpr const char* kAppMessageChannel = "WM_APP_MESSAGE_CHANNEL";

class IAppManagerSink {
  public:
    virtual ~IAppManagerSink() = default;
    virtual void Notify(int code, int sender_id) = 0;
};

class MirelAppManager {
  public:
    static MirelAppManager* GetInstance();
    static void DestroyInstance();
    // The hidden window's title and the mutex's name of the program of id:
    // "MirelDeviceMessageReceiver:<id>".
    static std::string AppName(int id);

    void SetParentID(int id);
    void SetSink(IAppManagerSink* sink) { m_pSink = sink; }
    BOOL IsAppRunning(int id);
    // id 0: every known program; else that one. The quit request is posted
    // (a program that is stopped takes it when it goes on), then the end of
    // each is waited for, at most 81 pauses of 500 ms on platform/clock.
    // FALSE when a program asked still ran after its wait (it ends once it
    // takes the request).
    BOOL ShutdownApps(int id);
    BOOL WaitForShutdown(DWORD milliseconds);

    UINT GetChannelMessage() const { return m_uChannelMessage; }
    HWND GetHiddenWindow() const { return m_hWnd; }
    // From any thread, without waiting (the one that takes the stop
    // signals): the quit request APM_MIREL_QUITAPP, posted to this process's
    // hidden window. Asked while no window exists (before the manager has
    // made it, or after it has gone), it is kept for the next window made
    // and reaches it as it is made.
    static void PostQuitRequest();
    BOOL IsFirstInstance() const { return m_bIsFirstInstance; }
    // 1 (default): a quit request posts WM_QUIT to the window's thread.
    void SetQuitFlag(BOOL quit) { m_bQuit = quit; }

    virtual ~MirelAppManager();

  private:
    MirelAppManager();
    BOOL CreateHiddenWindow();
    void RefreshApps();
    BOOL ShutdownApp(int id);
    static BOOL OnEnumWindow(HWND hwnd, LPARAM self);
    static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT OnChannelMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    std::map<int, HWND> m_apps;
    HWND m_hWnd = 0;
    UINT m_uChannelMessage = 0;
    int m_nAppID = 0;
    IAppManagerSink* m_pSink = nullptr;
    BOOL m_bQuit = TRUE;
    HANDLE m_hEvent = nullptr;
    HANDLE m_hMutex = nullptr;
    BOOL m_bIsFirstInstance = TRUE;
};
