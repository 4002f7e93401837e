/*
 * Finds EyeBeam through registered window messages and carries data to its window. A broadcast
 * announces this window, and the answer arrives in OnApiServerWindowMessage, which records or
 * clears the peer window before telling the client. A timer started on attach covers a peer that
 * disappears silently.
 */
#include "agent/eyebeam_message_engine.h"

#include "common/log.h"
#include "platform/desktop/window.h"

CEyebeamMessageEngine::CEyebeamMessageEngine(IMessageEngineOwner* client) : m_pClient(client) {
    // Windows gives the same number to each program that registers the same string, so these texts
    // must match EyeBeam's exactly. A failed registration gives 0, which the handler below rejects
    // before comparing.
    m_RegisterMessage = RegisterWindowMessageA("m_WM_EYEBEAM_API_REGISTER");
    m_AvailableMessage = RegisterWindowMessageA("m_WM_EYEBEAM_API_AVAILABLE");
}

CEyebeamMessageEngine::~CEyebeamMessageEngine() = default;

int CEyebeamMessageEngine::DiscoverApiServer() {
    return static_cast<int>(
        SendToProgram(HWND_BROADCAST, m_RegisterMessage, static_cast<WPARAM>(m_hWnd), 0));
}

void CEyebeamMessageEngine::OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == 0) return;
    if (message == m_RegisterMessage) {
        if (static_cast<HWND>(wparam) == m_hWnd) return;  // our own registration
        if (lparam == 1) {
            // Set before the client is told, so that it can already send to EyeBeam from within
            // OnApiServerAttach.
            SetSoftphoneWindow(static_cast<HWND>(wparam));
            m_pClient->OnApiServerAttach();
            StartTimer(EYEBEAM_TIMER_WINDOW_CHECK, kSoftphoneWindowCheckMs);
        } else if (lparam == 0) {
            SetSoftphoneWindow(0);
            m_pClient->OnApiServerDetach();
        }
    } else if (message == m_AvailableMessage) {
        LogMessage("!!! Try connect now (API available)");
        // EyeBeam may start after this program and miss the first broadcast, so its announcement
        // brings another.
        DiscoverApiServer();
    }
}

void CEyebeamMessageEngine::DispatchMessageToSoftphone(COPYDATASTRUCT* data) {
    const LRESULT result =
        SendToProgram(GetSoftphoneWindow(), WM_COPYDATA, static_cast<WPARAM>(m_hWnd),
                      reinterpret_cast<LPARAM>(data));
    LOG_TRACE("DispatchMessage To Eye Beam returned - 0x%lx", static_cast<long>(result));
}

// The client's detach handling stops this timer, so one loss is reported once.
void CEyebeamMessageEngine::OnTimer(uintptr_t id) {
    // EyeBeam gone without its detach answer: detached as on that answer.
    if (id == EYEBEAM_TIMER_WINDOW_CHECK && SoftphoneWindowGone()) m_pClient->OnApiServerDetach();
}
