// CTelTelApiWrapper: the agent's loader and binder of TelTel's library
// "TelTelAPI.DLL" (a ".so" here, platform/win32/library.h). It finds the
// library, binds its TelTel_* entry points by name on first use (cached),
// and hands the library's four callbacks to its event receiver. When the
// library or an entry point is missing, nothing is called and -1 (false for
// readiness) is returned.
//
// The search, in order: the agent's own folder, the Windows folder's
// SYSTEM32, the Windows folder (GetWindowsDirectoryA, never an environment
// variable). Only an absolute path naming a regular file that is owned by
// the user or root and writable by no one else, in a folder of the same
// kind, is loaded; any other is logged and skipped.
//
// Threads: the entry points may be called from any thread (the cache has a
// lock); the callbacks come on the library's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/desktop/window_types.h"
#include "platform/win32/library.h"

class ITelTelEvents {
  public:
    virtual ~ITelTelEvents() = default;
    virtual void NotifyRingStart(int value) = 0;
    virtual void NotifyRingStop(int value) = 0;
    virtual void NotifyCallStart(int value) = 0;
    virtual void NotifyCallEnd(int value) = 0;
};

// Whether a library file may be loaded: an absolute path to a regular file
// owned by the user or root and writable by no one else, in a folder that is
// owned and writable the same way. False with the reason otherwise.
bool IsTrustedLibraryFile(const std::string& path, std::string* reason);

class CTelTelApiWrapper : public ITelTelEvents {
  public:
    CTelTelApiWrapper();
    ~CTelTelApiWrapper() override;
    CTelTelApiWrapper(const CTelTelApiWrapper&) = delete;
    CTelTelApiWrapper& operator=(const CTelTelApiWrapper&) = delete;

    // 0 when loaded (or already), -1 otherwise.
    int LoadLibrary();
    bool IsLoaded() const { return m_hDll != nullptr; }
    void SetHWND(HWND hwnd);
    void SetEventReceiver(ITelTelEvents* receiver) { m_pReceiver = receiver; }

    int Connect();
    int Disconnect();
    int WndProc(UINT message, WPARAM wparam, LPARAM lparam);
    bool IsTelTelReady();
    int RegAudioDevices(const char* name);
    int UnRegAudioDevices();
    int Answer();
    int Call();
    int Hangup();
    int BringToTop();
    int Mute();
    int UnMute();

    // The cached address of an entry point (looked up again while null).
    FARPROC GetFunc(const char* name);

    void NotifyRingStart(int value) override;
    void NotifyRingStop(int value) override;
    void NotifyCallStart(int value) override;
    void NotifyCallEnd(int value) override;

    static void NotifyCallBackStartCall(int value);
    static void NotifyCallBackEndCall(int value);
    static void NotifyInCallBackStartCall(int value);
    static void NotifyInCallBackEndCall(int value);

  private:
    int CallVoid(const char* name);
    bool TryLoad(const std::string& path);

    HMODULE m_hDll = nullptr;
    HWND m_hWnd = 0;
    std::atomic<ITelTelEvents*> m_pReceiver{nullptr};
    std::mutex m_CacheMutex;
    std::map<std::string, FARPROC> m_Cache;
};
