/*
 * Lets the processes of a program family find each other by app ID and ask each other to quit.
 * SetParentID creates a hidden window and a named mutex that share one name containing the ID;
 * peers find the window by its title and test the mutex to see whether the app is running. A quit
 * request travels as a posted message to that window, whose procedure tells the sink, sets the
 * event that WaitForShutdown waits on and may end the message loop. A stop signal takes the same
 * path through PostQuitRequest.
 */
#include "common/app_manager.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "platform/desktop/window.h"
#include "platform/win32/event.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/waitable.h"

namespace {

// Guards g_instance only; the manager's own members are not covered by it.
std::mutex g_mutex;
MirelAppManager* g_instance = nullptr;
// WindowProc is called without an object, so it finds its manager here.
std::atomic<MirelAppManager*> g_window_owner{nullptr};

// The hidden window of the process's manager, published for the thread
// that takes the stop signals, and a quit request that came while no window
// existed. Never destroyed: that thread may look at it while the process
// ends, and nothing here waits, so nothing holds up exit.
struct Published {
    // Covers the three fields below as a unit. It is held while posting, so the window cannot be
    // withdrawn between the test and the post.
    std::mutex mutex;
    HWND window = 0;
    UINT channel = 0;
    // A flag, not a count: several early requests lead to one quit message.
    bool quit_asked = false;
};

Published& Made() {
    static Published* made = new Published;
    return *made;
}

// The quit request of a stop signal, as another program's would come.
void PostQuit(HWND hwnd, UINT channel) {
    // The sender ID is 0 here, where ShutdownApp sends its own app ID.
    PostMessageA(hwnd, channel, 0, APM_MIREL_QUITAPP);
}

void PublishHiddenWindow(HWND hwnd, UINT channel) {
    Published& made = Made();
    std::lock_guard<std::mutex> lock(made.mutex);
    made.window = hwnd;
    made.channel = channel;
    // Delivers a request that came before the window existed, and clears the flag so it is posted
    // once. Withdrawing the window with 0 leaves a waiting request in place.
    if (hwnd != 0 && made.quit_asked) {
        made.quit_asked = false;
        PostQuit(hwnd, channel);
    }
}

// 81 tries with a pause of half a second after each give a peer about 40.5 seconds to end.
constexpr int kShutdownTries = 81;
constexpr int64_t kShutdownPauseNs = 500'000'000;

}  // namespace

// The result serves as both window title and mutex name. OnEnumWindow reads the ID after the first
// colon, so kAppManagerWindowName must not contain a colon itself.
std::string MirelAppManager::AppName(int id) {
    char name[64];
    std::snprintf(name, sizeof(name), "%s:%d", kAppManagerWindowName, id);
    return name;
}

MirelAppManager* MirelAppManager::GetInstance() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_instance == nullptr) {
        LogMessage("MirelAppManager::GetInstance() - Creating a new instance of AppManager");
        g_instance = new MirelAppManager();
    }
    return g_instance;
}

// The pointer is detached under the lock but deleted outside it, so the destructor does not run
// with g_mutex held. Pointers from earlier GetInstance calls are invalid afterwards, and the next
// call creates a new manager.
void MirelAppManager::DestroyInstance() {
    MirelAppManager* m;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        m = g_instance;
        g_instance = nullptr;
    }
    delete m;
}

MirelAppManager::MirelAppManager() {
    // Registering the same string gives the same message number in every process, which is what
    // lets peers understand each other.
    m_uChannelMessage = RegisterWindowMessageA(kAppMessageChannel);
    // Auto-reset and initially unset: one successful wait consumes the signal.
    m_hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    LogMessage("Application manager created for app ID %d\n", m_nAppID);
}

MirelAppManager::~MirelAppManager() {
    if (m_hEvent != nullptr) CloseHandle(m_hEvent);
    if (m_hWnd != 0) {
        // The order matters: first no other thread can post to the window any more, then
        // WindowProc loses its manager, so the messages sent during DestroyWindow go to the
        // default procedure and not to an object being destroyed.
        PublishHiddenWindow(0, 0);
        g_window_owner.store(nullptr);
        DestroyWindow(m_hWnd);
    }
    if (m_hMutex != nullptr) {
        ReleaseMutex(m_hMutex);
        CloseHandle(m_hMutex);
    }
    m_apps.clear();
}

void MirelAppManager::SetParentID(int id) {
    // The ID should be final by the call that creates the window, because window and mutex are
    // named once and later calls change only the number.
    m_nAppID = id;
    if (m_hWnd == 0) {
        LogMessage("MirelAppManager::SetParentID() - Setting Application ID to %d", id);
        CreateHiddenWindow();
    }
}

BOOL MirelAppManager::CreateHiddenWindow() {
    WNDCLASSA wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = kAppManagerWindowClass;
    // An existing class is fine: the destructor does not unregister it, so a second manager in the
    // same process meets it again.
    if (RegisterClassA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        LogMessage("MirelAppManager::CreateHiddenWindow() - failed to register window class");
        return FALSE;
    }
    LogMessage("MirelAppManager::CreateHiddenWindow() - Sucessfully registered window class");
    const std::string name = AppName(m_nAppID);
    // Set before the window is created, because CreateWindowExA already sends messages to
    // WindowProc before it returns.
    g_window_owner.store(this);
    m_hWnd =
        CreateWindowExA(0, kAppManagerWindowClass, name.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, 0, nullptr, nullptr, nullptr);
    if (m_hWnd == 0) {
        g_window_owner.store(nullptr);
        LogMessage("MirelAppManager::CreateHiddenWindow() - failed to create hidden window");
        return FALSE;
    }
    LogMessage("MirelAppManager::CreateHiddenWindow(%d) - Sucessfully created hidden window : %s",
               m_nAppID, name.c_str());
    PublishHiddenWindow(m_hWnd, m_uChannelMessage);
    // The last error must be read straight after this call, before another call can overwrite it;
    // it tells whether the mutex existed already, meaning that another instance uses this ID.
    m_hMutex = CreateMutexA(nullptr, TRUE, name.c_str());
    m_bIsFirstInstance = GetLastError() != ERROR_ALREADY_EXISTS;
    LogMessage("MirelAppManager: IsFirstInstance(%d)=%s", m_nAppID,
               m_bIsFirstInstance ? "TRUE" : "FALSE");
    return TRUE;
}

void MirelAppManager::PostQuitRequest() {
    // Posting and remembering happen under the lock that PublishHiddenWindow takes, so a request
    // cannot slip between the creation of the window and its publication.
    Published& made = Made();
    std::lock_guard<std::mutex> lock(made.mutex);
    if (made.window != 0) {
        PostQuit(made.window, made.channel);
    } else {
        made.quit_asked = true;
    }
}

// Records one peer window. Each path returns TRUE, since FALSE would end the enumeration. A title
// ending in ":7" stores its handle under 7; windows with this manager's own ID are left out.
BOOL MirelAppManager::OnEnumWindow(HWND hwnd, LPARAM self_param) {
    auto* self = reinterpret_cast<MirelAppManager*>(self_param);
    char title[261];
    GetWindowTextA(hwnd, title, sizeof(title));
    if (std::strstr(title, kAppManagerWindowName) == nullptr) return TRUE;
    const char* colon = std::strchr(title, ':');
    if (colon == nullptr) return TRUE;
    int id = std::atoi(colon + 1);
    if (id == self->m_nAppID) return TRUE;
    self->m_apps[id] = hwnd;
    LogMessage("Found Mirel app ID %d\n", id);
    return TRUE;
}

void MirelAppManager::RefreshApps() {
    // Entries are zeroed, not erased, so an app that has gone stays in the map with handle 0. Code
    // that reads the map must test for that.
    for (auto& [id, hwnd] : m_apps) hwnd = 0;
    EnumWindows(OnEnumWindow, reinterpret_cast<LPARAM>(this));
}

BOOL MirelAppManager::IsAppRunning(int id) {
    // For the own ID the question is whether another instance was there first, as found when the
    // mutex was created.
    if (id == m_nAppID) return !m_bIsFirstInstance;
    // Asked without creating the mutex: a program that creates it at this
    // moment must still find itself the first instance.
    if (mirel::win32::NamedMutexHeld(AppName(id).c_str())) return TRUE;
    // With the mutex not held, a window with that ID still counts as running, so an app has ended
    // only when both are gone.
    RefreshApps();
    auto it = m_apps.find(id);
    return it != m_apps.end() && it->second != 0 ? TRUE : FALSE;
}

// An ID of 0 means all known peers. TRUE means nothing asked to quit is still running; one peer
// that fails does not keep the others from being asked.
BOOL MirelAppManager::ShutdownApps(int id) {
    RefreshApps();
    if (id != 0) return ShutdownApp(id);
    BOOL ended = TRUE;
    // Works on a copy because ShutdownApp can call RefreshApps through IsAppRunning, which
    // rewrites the handles in m_apps during the loop.
    std::map<int, HWND> known = m_apps;
    for (auto& [app, hwnd] : known) {
        if (hwnd != 0 && !ShutdownApp(app)) ended = FALSE;
    }
    return ended;
}

BOOL MirelAppManager::ShutdownApp(int id) {
    auto it = m_apps.find(id);
    if (it == m_apps.end() || it->second == 0 || !IsAppRunning(id)) return TRUE;
    // Read only now, as IsAppRunning may just have refreshed the map. It cannot be 0: without a
    // refresh the test above saw a handle, and after one IsAppRunning requires it.
    HWND peer = m_apps[id];
    LogMessage("Sending shutdown command to Mirel app ID %d\n", id);
    // Posted: a peer that is stopped (a debugger, SIGSTOP) takes it from its
    // queue when it goes on, and this thread waits for it only as long as
    // below, not for as long as the peer stays stopped.
    PostMessageA(peer, m_uChannelMessage, static_cast<WPARAM>(m_nAppID), APM_MIREL_QUITAPP);
    for (int tries = 0; tries < kShutdownTries; ++tries) {
        if (!IsAppRunning(id)) return TRUE;
        // The caller's windows answer meanwhile: it does not look hung.
        mirel::desktop::SleepAnswering(kShutdownPauseNs);
        LogMessage("Waiting for Mirel app ID %02d shutdown (%02d)...", id, tries + 1);
    }
    std::string stars(60, '*');
    LogMessage("%s", stars.c_str());
    LogMessage("%s", stars.c_str());
    LogMessage("**");
    LogMessage("**  Failed to kill app %02d (%02d retries). Aborting.", id, kShutdownTries);
    LogMessage("**");
    LogMessage("%s", stars.c_str());
    LogMessage("%s", stars.c_str());
    return FALSE;
}

// Returns TRUE only if a quit request arrived in time; a timeout or a missing event gives FALSE.
// The event is set from the window procedure, so the thread that owns the window has to keep
// handling messages.
BOOL MirelAppManager::WaitForShutdown(DWORD milliseconds) {
    return m_hEvent != nullptr && WaitForSingleObject(m_hEvent, milliseconds) == WAIT_OBJECT_0
               ? TRUE
               : FALSE;
}

LRESULT MirelAppManager::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    MirelAppManager* self = g_window_owner.load();
    // While the window is being created m_hWnd is still 0, and its messages are accepted for the
    // manager. After that, only the manager's own window is.
    if (self == nullptr || (self->m_hWnd != 0 && self->m_hWnd != hwnd)) {
        return DefWindowProcA(hwnd, message, wparam, lparam);
    }
    return self->OnChannelMessage(hwnd, message, wparam, lparam);
}

LRESULT MirelAppManager::OnChannelMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // Only the second-lowest byte of lparam decides: 0x0300 and 0x0312 both give 3 and count as a
    // quit request.
    if (message == m_uChannelMessage && ((lparam >> 8) & 0xFF) == 3) {
        LogMessage("Received shutdown command from Mirel app ID %d\n", static_cast<int>(wparam));
        if (m_pSink != nullptr)
            m_pSink->Notify(static_cast<int>(APM_MIREL_QUITAPP), static_cast<int>(wparam));
        // Set after the sink has been notified, so a thread released by WaitForShutdown runs when
        // Notify has already returned.
        if (m_hEvent != nullptr) SetEvent(m_hEvent);
        // Ends the message loop of the thread that runs this procedure.
        if (m_bQuit) PostQuitMessage(0);
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}
