/*
 * Runs a window that takes messages from other programs, timers and the system and hands them to
 * its owner. CreateMessageWindow ties the window to the object through GWLP_USERDATA and announces
 * it; from then on StaticProc finds the object there and WindowProc sorts the messages. The
 * channel message, whose number is agreed at run time, carries notices between agent and monitor.
 * The owner is optional, and without one the messages meant for it are answered with a default.
 */
#include "agent/message_engine.h"

#include <cstdio>

#include "agent/agent_interfaces.h"
#include "common/app_manager.h"
#include "common/log.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/window.h"

namespace {

constexpr const char* kEngineClass = "MirelMessageEngine";
constexpr const char* kEngineTitle = "MessageOnlyWindowTitle";

}  // namespace

CMessageEngine::CMessageEngine() {
    // Programs that register the same string get the same number, which is how they understand
    // each other. It is 0 when registration fails.
    m_ChannelMessage = RegisterWindowMessageA(kAppMessageChannel);
}

CMessageEngine::~CMessageEngine() {
    m_ClassName.clear();
    if (m_hWnd != 0) {
        // The tie is cut first, so messages sent during DestroyWindow get default handling in
        // StaticProc instead of reaching an object that is being destroyed.
        SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
        m_hWnd = 0;
    }
}

void CMessageEngine::OnTimer(uintptr_t) {}

BOOL CMessageEngine::CreateMessageWindow(IMessageEngineOwner* owner) {
    m_pOwner = owner;
    m_ClassName = kEngineClass;
    WNDCLASSA wc{};
    wc.style = CS_VREDRAW | CS_HREDRAW;
    wc.lpfnWndProc = &CMessageEngine::StaticProc;
    wc.lpszClassName = kEngineClass;
    // The result is not needed: if the class is registered already, this call fails and the window
    // can still be created from it.
    RegisterClassA(&wc);
    LogMessage("CMessageEngine>>> Name %s, Class %s", kEngineTitle, kEngineClass);
    m_hWnd =
        CreateWindowExA(0, kEngineClass, kEngineTitle, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    // Messages sent while CreateWindowExA runs come before this tie, so StaticProc gives them
    // default handling.
    if (m_hWnd != 0) SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<intptr_t>(this));
    AnnounceAlive(AgentNotifyAlive);
    return m_hWnd != 0;
}

void CMessageEngine::AnnounceAlive(LPARAM code) {
    if (m_pOwner != nullptr) {
        m_pOwner->SendAppChannelMessage(code, m_hWnd);
    } else {
        SendToProgram(HWND_BROADCAST, m_ChannelMessage, m_hWnd, code);
    }
}

void CMessageEngine::OnAppChannelMessage(WPARAM wparam, LPARAM lparam) {
    // Kept for codes the switch does not know as well.
    m_LastChannelCode = lparam;
    switch (lparam) {
        case MonitorNotifyAlive:
            m_MonitorWindow = static_cast<HWND>(wparam);
            if (m_pOwner != nullptr) m_pOwner->SetMonitorWindow(static_cast<HWND>(wparam));
            break;
        case MonitorNotifyRegistryChanges:
            LogMessage("MonitorNotifyRegistryChanges");
            if (m_pOwner != nullptr) m_pOwner->ReloadSettings();
            break;
        case MonitorNotifyAgentShutdown:
            LogMessage("MonitorNotifyAgentShutdown");
            // Ends this thread's message loop once it fetches the quit message; the current
            // handler still runs to its end.
            PostQuitMessage(0);
            break;
        default:
            break;
    }
}

// A running timer with this id is dropped first, so the new period counts from now.
BOOL CMessageEngine::StartTimer(uintptr_t id, UINT milliseconds) {
    KillTimer(m_hWnd, id);
    return SetTimer(m_hWnd, id, milliseconds, nullptr) != 0;
}

void CMessageEngine::StopTimer(uintptr_t id) {
    KillTimer(m_hWnd, id);
}

bool CMessageEngine::SoftphoneWindowGone() {
    const HWND window = m_SoftphoneWindow.load();
    if (window == 0 || IsWindow(window)) return false;
    LogMessage("!!! Softphone window 0x%08x is gone: its program has ended",
               static_cast<unsigned>(window));
    // Forgetting the window makes the loss reported once; later calls return false until another
    // window is set.
    m_SoftphoneWindow = 0;
    return true;
}

LRESULT CMessageEngine::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    // The number is known only at run time, so it cannot be a case below. The test against 0 keeps
    // WM_NULL, which is 0, from passing for it after a failed registration.
    if (message == m_ChannelMessage && m_ChannelMessage != 0) {
        OnAppChannelMessage(wparam, lparam);
        return 1;
    }
    switch (message) {
        case WM_COPYDATA:
            if (m_pOwner != nullptr)
                m_pOwner->OnApiServerMessage(reinterpret_cast<COPYDATASTRUCT*>(lparam));
            return 1;
        case WM_TIMER:
            OnTimer(wparam);
            return 1;
        case WM_DESTROY:
            return DefWindowProcA(m_hWnd, message, wparam, lparam);
        case WM_POWERBROADCAST: {
            // Without an owner there is no session to protect, and 1 lets the power change go
            // ahead.
            const LRESULT result = m_pOwner != nullptr ? m_pOwner->OnPowerBroadcast(wparam) : 1;
            if (result == BROADCAST_QUERY_DENY) {
                const char* text = AgentTranslation(91);
                // The text is cut to fit m_Text, and the "%s" keeps a percent sign in a
                // translation from being read as a format.
                std::snprintf(m_Text, sizeof m_Text, "%s",
                              text != nullptr ? text
                                              : "Active session - Power state change request "
                                                "denied !");
                MessageBoxA(0, m_Text, kAgentAdapterName, MB_SYSTEMMODAL);
            }
            return result;
        }
        default:
            // The hook sees the message first, but default handling follows whatever it does.
            OnApiServerWindowMessage(message, wparam, lparam);
            return DefWindowProcA(m_hWnd, message, wparam, lparam);
    }
}

LRESULT CMessageEngine::StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<CMessageEngine*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    // Null before CreateMessageWindow has tied the object and after the destructor has cut the
    // tie.
    if (self == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
    return self->WindowProc(message, wparam, lparam);
}
