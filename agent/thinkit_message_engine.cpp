/*
 * Finds ThinkIt by broadcast, reports its attach and detach to the client, and carries command
 * data to its window. Discover and attach are registered window messages; the attach status in
 * lparam decides what follows. A timer started on attach reports a detach when ThinkIt's window
 * has gone.
 */
#include "agent/thinkit_message_engine.h"

#include "common/log.h"
#include "platform/desktop/window.h"

CThinkItMessageEngine::CThinkItMessageEngine(IMessageEngineOwner* client) : m_pClient(client) {
    // Programs that register the same string get the same number. Failure gives 0, which the
    // handler checks so that message 0 is not taken for one of these.
    m_DiscoverMessage = RegisterWindowMessageA("ThinkITControlAPIDiscover");
    m_AttachMessage = RegisterWindowMessageA("ThinkITControlAPIAttach");
}

CThinkItMessageEngine::~CThinkItMessageEngine() = default;

int CThinkItMessageEngine::DiscoverApiServer() {
    return static_cast<int>(
        SendToProgram(HWND_BROADCAST, m_DiscoverMessage, static_cast<WPARAM>(m_hWnd), 0));
}

void CThinkItMessageEngine::OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == m_DiscoverMessage && m_DiscoverMessage != 0) {
        // Another program looks for ThinkIt: ThinkIt is there, ask again.
        if (static_cast<HWND>(wparam) != m_hWnd) {
            LogMessage("!!! Try connect now (API available)");
            DiscoverApiServer();
        }
        return;
    }
    if (message != m_AttachMessage || m_AttachMessage == 0) return;
    switch (lparam) {
        case THINKIT_ATTACH_SUCCESS:
            // Stored before the client hears of the attach, since the client sends its first
            // commands at once and they go to this window.
            SetSoftphoneWindow(static_cast<HWND>(wparam));
            if (static_cast<HWND>(wparam) == 0) return;
            LogMessage("API server connected!");
            m_pClient->OnApiServerAttach();
            StartTimer(THINKIT_TIMER_PING, kSoftphoneWindowCheckMs);
            return;
        case THINKIT_ATTACH_PENDING_AUTHORIZATION:
            LogMessage("!!! Pending authorization");
            return;
        case THINKIT_ATTACH_REFUSED:
            LogMessage("!!! Connection refused");
            return;
        case THINKIT_ATTACH_NOT_AVAILABLE:
            LogMessage("!!! THINKIT API not available");
            m_pClient->OnApiServerDetach();
            return;
        case THINKIT_ATTACH_API_AVAILABLE:
            LogMessage("!!! Try connect now (API available)");
            DiscoverApiServer();
            return;
        default:
            return;
    }
}

void CThinkItMessageEngine::DispatchMessageToSoftphone(COPYDATASTRUCT* data) {
    const LRESULT result =
        SendToProgram(GetSoftphoneWindow(), WM_COPYDATA, static_cast<WPARAM>(m_hWnd),
                      reinterpret_cast<LPARAM>(data));
    LOG_TRACE("DispatchMessageTo ThinkIt returned - %lx", static_cast<long>(result));
}

void CThinkItMessageEngine::OnTimer(uintptr_t id) {
    // ThinkIt gone without a word: detached as on "API not available".
    if (id == THINKIT_TIMER_PING && SoftphoneWindowGone()) m_pClient->OnApiServerDetach();
}
