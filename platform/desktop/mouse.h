// The mouse: the cursor's place and shape, mouse capture, and mouse input
// from people and tools.
//
// A mouse event at a point of the screen goes as on the target: to the
// window that holds the capture, else to the window at the point
// (WindowFromPoint, window.h), which is first asked WM_NCHITTEST and sent
// WM_SETCURSOR (DefWindowProc hands WM_SETCURSOR to the parent first, and
// else shows the arrow in the client area); the mouse message itself is
// taken as the thread's message loop takes it (the dialogs'
// PreTranslateMessage first, then the window procedure), with the point in
// the window's client area and MSG.pt on the screen. People and tools move
// and click through the desktop's inspection request "mouse"
// (common_dialogs.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop/window_types.h"

// A cursor: the id of the cursor resource it was loaded from, or one of the
// system's (IDC_...).
using HCURSOR = uint32_t;
constexpr uintptr_t IDC_ARROW = 32512;
constexpr uintptr_t IDC_IBEAM = 32513;
constexpr uintptr_t IDC_WAIT = 32514;
constexpr uintptr_t IDC_HAND = 32649;

// WM_MOUSEMOVE's and the buttons' wParam.
constexpr WPARAM MK_LBUTTON = 0x0001;
constexpr WPARAM MK_RBUTTON = 0x0002;

// A resource cursor of the program, or with no instance one of the system's.
HCURSOR LoadCursorA(HINSTANCE instance, uintptr_t id);
// The shape shown now, for the whole process; returns the one before.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
BOOL GetCursorPos(POINT* point);

// Each thread has one window that takes every mouse event while it holds
// the capture, wherever the cursor is.
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();

namespace mirel::desktop {

// "arrow", "ibeam", "wait", "hand", the resource id ("207"), or "none".
std::string CursorName(HCURSOR cursor);

// A mouse message (WM_MOUSEMOVE, WM_LBUTTONDOWN...) at a point of the
// screen, delivered as above on the calling thread; false when no window of
// the thread takes it.
bool MouseInput(UINT message, POINT screen);

}  // namespace mirel::desktop
