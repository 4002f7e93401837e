/*
 * Routes a window's messages to an object by swapping in one static procedure and finding the
 * object through a map from handle to holder. The map is locked only for lookups and changes, so
 * handlers run unlocked and may subclass or release windows themselves. A window has at most one
 * holder and a holder at most one window.
 */
#include "platform/desktop/subclass.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_mutex;
std::map<HWND, SubclassedWindow*> g_windows;

SubclassedWindow* Holder(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_windows.find(hwnd);
    return it != g_windows.end() ? it->second : nullptr;
}

}  // namespace

SubclassedWindow::~SubclassedWindow() {
    // The derived part is already gone here, so an override of OnUnsubclassed is not reached from
    // this call.
    UnsubclassWindow();
}

BOOL SubclassedWindow::SubclassWindow(HWND hwnd) {
    if (hwnd == 0 || m_hWnd != 0 || !IsWindow(hwnd)) return FALSE;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_windows.count(hwnd) != 0) return FALSE;
        // The entry goes in before the procedure is swapped, since Proc gives messages of an
        // unlisted window to DefWindowProcA.
        g_windows[hwnd] = this;
    }
    m_hWnd = hwnd;
    m_OldProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<intptr_t>(&Proc)));
    return TRUE;
}

void SubclassedWindow::UnsubclassWindow() {
    if (m_hWnd == 0) return;
    if (IsWindow(m_hWnd) && m_OldProc != nullptr)
        SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<intptr_t>(m_OldProc));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_windows.erase(m_hWnd);
    }
    m_hWnd = 0;
    m_OldProc = nullptr;
    OnUnsubclassed();
}

LRESULT SubclassedWindow::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    return Default(message, wparam, lparam);
}

LRESULT SubclassedWindow::Default(UINT message, WPARAM wparam, LPARAM lparam) {
    return m_OldProc != nullptr ? CallWindowProcA(m_OldProc, m_hWnd, message, wparam, lparam)
                                : DefWindowProcA(m_hWnd, message, wparam, lparam);
}

LRESULT SubclassedWindow::Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    SubclassedWindow* holder = Holder(hwnd);
    if (holder == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
    if (message == WM_NCDESTROY) {
        // Saved first because UnsubclassWindow clears it. The holder is not touched after that
        // call, so OnUnsubclassed may delete it.
        const WNDPROC old = holder->m_OldProc;
        holder->UnsubclassWindow();
        return old != nullptr ? CallWindowProcA(old, hwnd, message, wparam, lparam) : 0;
    }
    return holder->WindowProc(message, wparam, lparam);
}
