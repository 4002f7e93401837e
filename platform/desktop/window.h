// Windows and messages: classes, windows, sent and posted messages, the
// message loop, timers, broadcast and WM_COPYDATA, within a process and
// between the processes of one user's desktop (see README.md).
//
// A window procedure runs on the thread that created the window. A thread
// waiting in SendMessage runs the messages sent meanwhile to its own
// windows, so two programs that send to each other inside a handler do not
// deadlock. A message to a window that is unknown or whose process has gone
// gives 0 at once.
#pragma once

#include <string>

#include "platform/desktop/window_types.h"

// A number in 0xC000-0xFFFF, the same for a name (ignoring case) in every
// process of the desktop; 0 for an empty or over-long name.
UINT RegisterWindowMessageA(LPCSTR name);

// Classes are per process; names ignore case.
ATOM RegisterClassA(const WNDCLASSA* wc);
BOOL UnregisterClassA(LPCSTR name, HINSTANCE instance);

HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR title, DWORD style, int x, int y,
                     int width, int height, HWND parent, void* menu, HINSTANCE instance,
                     LPVOID param);
inline HWND CreateWindowA(LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width,
                          int height, HWND parent, void* menu, HINSTANCE instance, LPVOID param) {
    return CreateWindowExA(0, class_name, title, style, x, y, width, height, parent, menu, instance,
                           param);
}
// Destroys the window and its children (WM_DESTROY, WM_NCDESTROY); only
// windows of this process.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);
BOOL IsWindowEnabled(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
HWND GetParent(HWND hwnd);
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// GWLP_USERDATA, GWLP_ID and GWL_STYLE of a window of this process.
intptr_t GetWindowLongPtrA(HWND hwnd, int index);
intptr_t SetWindowLongPtrA(HWND hwnd, int index, intptr_t value);
int GetDlgCtrlID(HWND hwnd);
// The child of a window of this process whose id is id, or 0.
HWND GetDlgItem(HWND dialog, int id);
int GetClassNameA(HWND hwnd, LPSTR buffer, int size);

BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
// The title, cut to fit size with its terminator; the length copied.
int GetWindowTextA(HWND hwnd, LPSTR buffer, int size);
int GetWindowTextLengthA(HWND hwnd);
// The window's text as a string (no length limit within the process).
std::string GetWindowTextString(HWND hwnd);

// Top-level windows of every process of the desktop, this one's first.
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lparam);
// The child windows of a window of this process, in creation order.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lparam);
// A top-level window by class, title or both (null matches any; case is
// ignored).
HWND FindWindowA(LPCSTR class_name, LPCSTR title);

// SW_HIDE hides, every other command shows. Returns whether it was visible.
BOOL ShowWindow(HWND hwnd, int command);
// Sends WM_WINDOWPOSCHANGING (the window may alter the WINDOWPOS, its
// SWP_SHOWWINDOW and SWP_HIDEWINDOW decide visibility), then
// WM_WINDOWPOSCHANGED. Position and size are kept only as given.
BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags);

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// TRUE while the window procedure runs a message sent by another thread or
// process (not one posted, nor one sent by its own thread).
BOOL InSendMessage();
BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// A message posted to the calling thread's queue, without a window.
BOOL PostThreadMessageToSelf(UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);
// Waits for a posted message, running sent messages and producing WM_TIMER
// meanwhile; FALSE on WM_QUIT. The window and range filters are not
// supported (every message of the thread is taken).
BOOL GetMessageA(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max);
BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);

// Timers on platform/clock: WM_TIMER (or the TIMERPROC) every elapse
// milliseconds while the thread takes messages. With hwnd 0 the id is
// chosen and returned.
uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, uintptr_t id);

namespace mirel::desktop {

// Inspection of a window by tools (mirel-desktop): a request text is carried
// to the window's thread, where the inspector answers with a text. The
// dialog layer installs the inspector; without one the answer is empty.
using Inspector = std::string (*)(HWND hwnd, const std::string& request);
void SetInspector(Inspector inspector);
// False when the window is unknown or its process cannot be reached.
bool Inspect(HWND hwnd, const std::string& request, std::string* answer);

// The slot of this process on the desktop (0 until it has one).
uint32_t OwnSlot();

}  // namespace mirel::desktop
