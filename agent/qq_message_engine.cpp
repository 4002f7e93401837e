/*
 * Ties the agent's window to QQ through three registered window messages. A broadcast asks for QQ;
 * an accepting answer stores its window, tells the owner and starts the window check, whose timer
 * reports a detach once that window is gone. An announcement from QQ repeats the broadcast.
 */
#include "agent/qq_message_engine.h"

#include "common/log.h"
#include "platform/desktop/window.h"

CQQMessageEngine::CQQMessageEngine(IMessageEngineOwner* client) : m_pClient(client) {
    m_RegisterMessage = RegisterWindowMessageA("WM_QQAPI_REGISTER");
    m_RegisterRespMessage = RegisterWindowMessageA("WM_QQAPI_REGISTER_RESP");
    m_AvailableMessage = RegisterWindowMessageA("WM_QQAPI_AVAILABLE");
}

CQQMessageEngine::~CQQMessageEngine() = default;

int CQQMessageEngine::DiscoverApiServer() {
    return static_cast<int>(
        SendToProgram(HWND_BROADCAST, m_RegisterMessage, static_cast<WPARAM>(m_hWnd), 100));
}

void CQQMessageEngine::OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    // RegisterWindowMessageA returns 0 on failure, so an id left at 0 would otherwise match
    // message 0.
    if (message == 0) return;
    if (message == m_RegisterRespMessage) {
        if (wparam != QQ_REGISTER_ACCEPTED) return;
        // Stored before the owner is told, because DispatchMessageToSoftphone sends to this
        // window.
        SetSoftphoneWindow(static_cast<HWND>(lparam));
        m_pClient->OnApiServerAttach();
        StartTimer(QQ_TIMER_WINDOW_CHECK, kSoftphoneWindowCheckMs);
    } else if (message == m_AvailableMessage) {
        LogMessage("!!! Try connect now (API available)");
        DiscoverApiServer();
    }
}

void CQQMessageEngine::DispatchMessageToSoftphone(COPYDATASTRUCT* data) {
    const LRESULT result =
        SendToProgram(GetSoftphoneWindow(), WM_COPYDATA, static_cast<WPARAM>(m_hWnd),
                      reinterpret_cast<LPARAM>(data));
    LOG_TRACE("DispatchMessageToQQ returned - 0x%lx", static_cast<long>(result));
}

void CQQMessageEngine::OnTimer(uintptr_t id) {
    LogMessage("CQQMessageEngine::OnTimer(), Id=%d", static_cast<int>(id));
    // QQ gone without its shutdown event: detached as on that event.
    if (id == QQ_TIMER_WINDOW_CHECK && SoftphoneWindowGone()) m_pClient->OnApiServerDetach();
    if (id != QQ_TIMER_SET_AUDIO_DEVICE) return;
    m_pClient->SetAudioDevice(1);
    // The timer would fire again; stopping it makes the audio device setting happen once per
    // start.
    StopTimer(QQ_TIMER_SET_AUDIO_DEVICE);
}
