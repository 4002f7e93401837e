/*
 * Keeps the cursor's shape and place for the whole process and the capture for each thread, and
 * turns a mouse event at a screen point into messages for one window. MouseInput ties these
 * together: it records the place, picks the capture window or else the window at the point, and
 * hands the message on in client coordinates.
 */
#include "platform/desktop/mouse.h"

#include <atomic>

#include "platform/clock/clock.h"
#include "platform/desktop/dialog.h"
#include "platform/desktop/window.h"

namespace {

std::atomic<HCURSOR> g_cursor{static_cast<HCURSOR>(IDC_ARROW)};
std::atomic<int32_t> g_cursor_x{0};
std::atomic<int32_t> g_cursor_y{0};
thread_local HWND t_capture = 0;

}  // namespace

HCURSOR LoadCursorA(HINSTANCE, uintptr_t id) {
    // The handle is the id itself; anything outside 1 to 0xFFFF gives 0, no cursor.
    return id != 0 && id < 0x10000 ? static_cast<HCURSOR>(id) : 0;
}

HCURSOR SetCursor(HCURSOR cursor) {
    return g_cursor.exchange(cursor);
}

HCURSOR GetCursor() {
    return g_cursor.load();
}

BOOL GetCursorPos(POINT* point) {
    if (point == nullptr) return FALSE;
    *point = POINT{g_cursor_x.load(), g_cursor_y.load()};
    return TRUE;
}

HWND SetCapture(HWND hwnd) {
    const HWND before = GetCapture();
    t_capture = hwnd != 0 && IsWindow(hwnd) ? hwnd : 0;
    return before;
}

BOOL ReleaseCapture() {
    t_capture = 0;
    return TRUE;
}

HWND GetCapture() {
    // Nothing clears the capture when its window goes away, so a dead window is dropped here, at
    // the next query; SetCapture relies on this for the value it returns.
    if (t_capture != 0 && !IsWindow(t_capture)) t_capture = 0;
    return t_capture;
}

namespace mirel::desktop {

std::string CursorName(HCURSOR cursor) {
    switch (cursor) {
        case 0:
            return "none";
        case IDC_ARROW:
            return "arrow";
        case IDC_IBEAM:
            return "ibeam";
        case IDC_WAIT:
            return "wait";
        case IDC_HAND:
            return "hand";
        default:
            return std::to_string(cursor);
    }
}

bool MouseInput(UINT message, POINT screen) {
    // Stored before any message is sent, so a handler that calls GetCursorPos sees the new place.
    g_cursor_x = screen.x;
    g_cursor_y = screen.y;
    // With a capture the hit test and WM_SETCURSOR are skipped, so the shape stays as it was.
    HWND target = GetCapture();
    if (target == 0) {
        target = WindowFromPoint(screen);
        if (target == 0) return false;
        const LRESULT hit = SendMessageA(target, WM_NCHITTEST, 0, PointToLParam(screen));
        SendMessageA(target, WM_SETCURSOR, static_cast<WPARAM>(target),
                     MAKELPARAM(static_cast<WORD>(hit), static_cast<WORD>(message)));
    }
    POINT client = screen;
    ScreenToClient(target, &client);
    const WPARAM keys = message == WM_LBUTTONDOWN   ? MK_LBUTTON
                        : message == WM_RBUTTONDOWN ? MK_RBUTTON
                                                    : 0;
    MSG msg{target,
            message,
            keys,
            PointToLParam(client),
            static_cast<DWORD>(mirel::clock::NowNs() / 1000000),
            screen};
    RunMessage(&msg);
    return true;
}

}  // namespace mirel::desktop
