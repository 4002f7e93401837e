/*
 * Finds the softphone and carries commands to it through window messages. The discover broadcast
 * carries this window's handle; the answer is the attach message, with the softphone's window in
 * wparam and a status in lparam, and it leads to the client's attach or detach. Commands then go
 * to the stored window.
 */
#include "agent/fernwick_message_engine.h"

#include "common/log.h"
#include "platform/desktop/window.h"

CFernwickMessageEngine::CFernwickMessageEngine(IMessageEngineOwner* client)
    : CSkypeMessageEngine(client), m_pFernwick(client) {
    // Windows gives the same number to each program that registers the same name; 0 means failure.
    m_FernwickAttach = RegisterWindowMessageA("FernwickControlAPIAttach");
    m_FernwickDiscover = RegisterWindowMessageA("FernwickControlAPIDiscover");
}

CFernwickMessageEngine::~CFernwickMessageEngine() = default;

int CFernwickMessageEngine::DiscoverApiServer() {
    return static_cast<int>(
        SendToProgram(HWND_BROADCAST, m_FernwickDiscover, static_cast<WPARAM>(m_hWnd), 0));
}

void CFernwickMessageEngine::OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    // After a failed registration the member is 0, which would otherwise match message 0.
    if (message != m_FernwickAttach || m_FernwickAttach == 0) return;
    switch (lparam) {
        case FERNWICK_ATTACH_SUCCESS:
            // Stored before the attach, whose commands go to this window. A zero handle is stored
            // too, but attaches nothing.
            SetSoftphoneWindow(static_cast<HWND>(wparam));
            if (static_cast<HWND>(wparam) == 0) return;
            LogMessage("API server connected!");
            SetAttached(1);
            m_pFernwick->OnApiServerAttach();
            StartTimer(SKYPE_TIMER_PING, 10000);
            return;
        case FERNWICK_ATTACH_NOT_AVAILABLE:
            // Fernwick's window stays known.
            m_pFernwick->OnApiServerDetach();
            LogMessage("!!! Fernwick API not available");
            return;
        case FERNWICK_ATTACH_API_AVAILABLE:
            LogMessage("!!! Try connect now (API available)");
            DiscoverApiServer();
            return;
        default:
            return;
    }
}

void CFernwickMessageEngine::DispatchMessageToSoftphone(COPYDATASTRUCT* data) {
    // Also without a known window: the send then fails and gives 0.
    const LRESULT result =
        SendToProgram(GetSoftphoneWindow(), WM_COPYDATA, static_cast<WPARAM>(m_hWnd),
                      reinterpret_cast<LPARAM>(data));
    LOG_TRACE("DispatchMessageToFernwick returned - %lx", static_cast<long>(result));
}

void CFernwickMessageEngine::OnTimer(uintptr_t id) {
    if (id == SKYPE_TIMER_PING) m_pFernwick->SendPing();
}
