/*
 * Finds a running Skype through two registered window messages and then passes command texts to
 * its window. A broadcast discover message starts the exchange, and OnApiServerWindowMessage
 * handles the answers, storing Skype's window and telling the client. The stored handle
 * m_SoftphoneWindow is the state that ties this together: zero means there is no Skype to send to,
 * and both discovery and dispatch test it first.
 */
#include "agent/skype_message_engine.h"

#include "common/log.h"
#include "platform/desktop/window.h"

CSkypeMessageEngine::CSkypeMessageEngine(IMessageEngineOwner* client) : m_pClient(client) {
    // Windows gives the same number to every program that registers the same string, so both texts
    // must match Skype's exactly.
    m_AttachMessage = RegisterWindowMessageA("SkypeControlAPIAttach");
    m_DiscoverMessage = RegisterWindowMessageA("SkypeControlAPIDiscover");
}

CSkypeMessageEngine::~CSkypeMessageEngine() = default;

int CSkypeMessageEngine::DiscoverApiServer() {
    if (m_SoftphoneWindow.load() != 0) {
        LogMessage("CSkypeMessageEngine::DiscoverApiServer: Already discovered!");
        return 0;
    }
    if (!IsWindow(m_hWnd)) {
        LogMessage("CSkypeMessageEngine::DiscoverApiServer: Not a window!");
        return 0;
    }
    // A nonzero result says only that the broadcast was posted, not that a Skype answered it. The
    // engine's own window travels as WPARAM so that the answer can be addressed to it.
    return PostMessageA(HWND_BROADCAST, m_DiscoverMessage, static_cast<WPARAM>(m_hWnd), 0);
}

void CSkypeMessageEngine::OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    // Registration gives 0 when it fails; without the second test an ordinary message 0 would then
    // pass for an attach answer.
    if (message != m_AttachMessage || m_AttachMessage == 0) return;
    switch (lparam) {
        case SKYPECONTROLAPI_ATTACH_SUCCESS: {
            // Skype answers every discover, and may repeat its answer: an
            // attach from the window already attached starts nothing again.
            const HWND previous = m_SoftphoneWindow.exchange(static_cast<HWND>(wparam));
            if (static_cast<HWND>(wparam) == 0) return;
            if (previous == static_cast<HWND>(wparam)) {
                LogMessage("CSkypeMessageEngine: Skype attached again: already attached");
                return;
            }
            LogMessage("API server connected!");
            m_Attached = 1;
            m_pClient->OnApiServerAttach();
            StartTimer(SKYPE_TIMER_PING, 10000);
            return;
        }
        case SKYPECONTROLAPI_ATTACH_PENDING_AUTHORIZATION:
            LogMessage("!!! Pending authorization");
            m_SoftphoneWindow = 0;
            return;
        case SKYPECONTROLAPI_ATTACH_REFUSED:
            LogMessage("!!! Connection refused");
            m_SoftphoneWindow = 0;
            return;
        case SKYPECONTROLAPI_ATTACH_NOT_AVAILABLE:
            m_pClient->OnApiServerDetach();
            m_SoftphoneWindow = 0;
            LogMessage("!!! Skype API not available");
            return;
        case SKYPECONTROLAPI_ATTACH_API_AVAILABLE: {
            LogMessage("!!! Try connect now (API available)");
            // DiscoverApiServer gives up while a window is stored, so the old handle has to go
            // first.
            m_SoftphoneWindow = 0;
            DiscoverApiServer();
            const HWND window = m_SoftphoneWindow.load();
            if (window != 0 && !IsWindow(window)) {
                LogMessage(
                    "SKYPECONTROLAPI_ATTACH_API_AVAILABLE received while Skype hWnd is not valid "
                    "window");
                m_SoftphoneWindow = 0;
                m_pClient->OnApiServerDetach();
            }
            return;
        }
        default:
            return;
    }
}

void CSkypeMessageEngine::DispatchMessageToSoftphone(COPYDATASTRUCT* data) {
    // Read once, so the handle tested is also the one sent to, even if a detach clears the member
    // meanwhile.
    const HWND window = m_SoftphoneWindow.load();
    if (window == 0) {
        m_LastResult = 0;
        return;
    }
    const LRESULT result = SendToProgram(window, WM_COPYDATA, static_cast<WPARAM>(m_hWnd),
                                         reinterpret_cast<LPARAM>(data));
    LOG_TRACE("DispatchMessageToSkype returned - %lx", static_cast<long>(result));
    m_LastResult = result;
}

void CSkypeMessageEngine::OnTimer(uintptr_t id) {
    m_pClient->OnEngineTimer(id);
}

void CSkypeMessageEngine::ResetApiServer() {
    // Ends the ping begun by a successful attach; clearing the handle then lets a later discover
    // run again.
    StopTimer(SKYPE_TIMER_PING);
    m_SoftphoneWindow = 0;
}
