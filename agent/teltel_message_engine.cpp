/*
 * Brings timer ticks, library callbacks and window messages together as calls on one client.
 * PostLibraryEvent queues an event code to the window, and OnApiServerWindowMessage unpacks it
 * there and hands other messages to the library wrapper.
 */
#include "agent/teltel_message_engine.h"

#include "common/log.h"
#include "platform/desktop/window.h"

CTelTelMessageEngine::CTelTelMessageEngine(ITelTelEngineClient* client) : m_pClient(client) {
    m_EventMessage = RegisterWindowMessageA("MirelTelTelLibraryEvent");
}

CTelTelMessageEngine::~CTelTelMessageEngine() {
    StopTimer(TELTEL_TIMER_POLL);
}

int CTelTelMessageEngine::DiscoverApiServer() {
    StartTimer(TELTEL_TIMER_POLL, TELTEL_POLL_MS);
    return 0;
}

void CTelTelMessageEngine::PostLibraryEvent(int code) {
    PostMessageA(m_hWnd, m_EventMessage, static_cast<WPARAM>(code), 0);
}

void CTelTelMessageEngine::OnApiServerWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    // RegisterWindowMessageA returns 0 when it fails, and 0 is also WM_NULL; without the second
    // test a WM_NULL would then be taken for a library event.
    if (message == m_EventMessage && m_EventMessage != 0) {
        m_pClient->ParseIncommingEvent(static_cast<int>(wparam));
        return;
    }
    m_pClient->Wrapper().WndProc(message, wparam, lparam);
}

void CTelTelMessageEngine::DispatchMessageToSoftphone(COPYDATASTRUCT* data) {
    const HWND window = GetSoftphoneWindow();
    if (window == 0) return;
    const LRESULT result = SendToProgram(window, WM_COPYDATA, static_cast<WPARAM>(m_hWnd),
                                         reinterpret_cast<LPARAM>(data));
    LOG_TRACE("DispatchMessageToTelTel returned - %lx", static_cast<long>(result));
}

void CTelTelMessageEngine::OnTimer(uintptr_t id) {
    m_pClient->OnEngineTimer(id);
}
