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
#include <vector>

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
// Beside the text and visibility: keeps the window's two icons (WM_SETICON
// gives back the one replaced, WM_GETICON the one kept, 0 for none), paints
// (BeginPaint, EndPaint), minimises and restores on WM_SYSCOMMAND's
// SC_MINIMIZE and SC_RESTORE, turns the key-down of F1 into WM_HELP for the
// window (keyboard.h) and hands WM_HELP of a child on to its parent.
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// GWLP_USERDATA, GWLP_ID, GWL_STYLE, GWLP_WNDPROC and GWLP_HWNDPARENT of a
// window of this process. GWL_STYLE tells WS_VISIBLE, WS_DISABLED and
// WS_MINIMIZE as they are now; setting it shows or hides the window by
// WS_VISIBLE and enables it by WS_DISABLED, without sending anything (as
// the target does). GWLP_WNDPROC subclasses the window (the old procedure
// is returned; CallWindowProcA reaches it). GWLP_HWNDPARENT is the owner of
// a top-level window (a window owned by a hidden window has no taskbar
// button), the parent of a child; only a top-level window's owner is set.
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

// SW_HIDE hides, every other command shows. SW_MINIMIZE, SW_SHOWMINIMIZED
// and SW_SHOWMINNOACTIVE minimise the window, SW_SHOW, SW_SHOWNA and
// SW_SHOWNOACTIVATE keep its state, the others restore it. Returns whether
// it was visible.
BOOL ShowWindow(HWND hwnd, int command);
// Whether the window is minimised (then GWL_STYLE has WS_MINIMIZE). A
// minimised window shows as its icon: its children are not painted, and
// minimising or restoring it makes it wait for a paint that erases.
BOOL IsIconic(HWND hwnd);
// The client area of a window of this process: SM_CXICON by SM_CYICON while
// it is minimised, else the size given at its creation or by the last
// SetWindowPos that sized it (0 for CW_USEDEFAULT).
BOOL GetClientRect(HWND hwnd, RECT* rect);
// Sends WM_WINDOWPOSCHANGING (the window may alter the WINDOWPOS, its
// SWP_SHOWWINDOW and SWP_HIDEWINDOW decide visibility), then
// WM_WINDOWPOSCHANGED. Position (unless SWP_NOMOVE) and size (unless
// SWP_NOSIZE) are kept as given; a window of another thread keeps both.
BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);

// Geometry of the windows of this process. A window's place is its
// position in its parent's client area (on the screen for a top-level
// window) and its size; nothing is drawn around it, so its client area is
// the whole window. GetWindowRect gives screen coordinates.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL ClientToScreen(HWND hwnd, POINT* point);
BOOL ScreenToClient(HWND hwnd, POINT* point);
BOOL PtInRect(const RECT* rect, POINT point);
// The visible window of this process at a point of the screen: the
// top-level window there (the active one first, then the newest), then its
// deepest visible child there (children in creation order, the first on
// top); a window that answers WM_NCHITTEST with HTTRANSPARENT (a static
// control) leaves the point to what lies beneath it. 0 for none.
HWND WindowFromPoint(POINT point);
// A child window of this process by class and title (null matches any),
// after the child after (0: from the first); parent 0 looks among the
// top-level windows of the desktop (after is then not supported).
HWND FindWindowExA(HWND parent, HWND after, LPCSTR class_name, LPCSTR title);

// Activation. Each thread has an active window, one of its top-level
// windows: SetActiveWindow sends WM_ACTIVATE (WA_INACTIVE, with the window
// that takes over) to the one before and WM_ACTIVATE (WA_ACTIVE, with the
// one before) to the new one. ShowWindow activates a top-level window with
// SW_SHOWNORMAL, SW_SHOWMINIMIZED, SW_SHOW and SW_RESTORE; hiding or
// minimising the active window leaves its thread without one. For a child
// its top-level window is meant.
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
// The foreground window is one for the whole desktop: SetForegroundWindow
// makes the window active on its own thread (in its own process, when it
// is another's) and the desktop's foreground window; GetForegroundWindow
// gives it while it lives.
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();

// The screen is kScreenWidth by kScreenHeight, all of it work area
// (SPI_GETWORKAREA, a RECT); the minimise animation is off
// (SPI_GETANIMATION, an ANIMATIONINFO). Other requests give FALSE.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr UINT SPI_SETWORKAREA = 0x002F;
constexpr UINT SPI_GETWORKAREA = 0x0030;
constexpr UINT SPI_GETANIMATION = 0x0048;
struct ANIMATIONINFO {
    UINT cbSize;
    int iMinAnimate;
};
BOOL SystemParametersInfoA(UINT action, UINT param, void* value, UINT win_ini);

// The system's minimise animation: nothing is drawn. The rectangles a
// program animated (IDANI_CAPTION) are recorded in its process
// (mirel::desktop::AnimatedRects).
constexpr int IDANI_CAPTION = 3;
BOOL DrawAnimatedRects(HWND hwnd, int animation, const RECT* from, const RECT* to);

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// SendMessageA that waits at most timeout milliseconds (on platform/clock)
// for the answer of another process's window, running the messages sent to
// the caller meanwhile (SMTO_BLOCK is taken as SMTO_NORMAL). Nonzero with
// the answer in *result; 0 with ERROR_TIMEOUT when the time passed: the
// message may still run later, but its answer is dropped. With
// SMTO_ABORTIFHUNG a process that still owes the answer to a message given
// up on is hung: it is not waited for at all (0, ERROR_TIMEOUT) until that
// answer comes or the process ends. A window of this process is sent to as
// by SendMessageA, without a limit. HWND_BROADCAST: every top-level window,
// each within the timeout; nonzero. A process that cannot answer now
// (stopped, or owing a window listing) is not waited for: it runs the
// message on its top-level windows when it goes on (with SMTO_ABORTIFHUNG,
// not when it is hung), and SendMessageA's broadcast does the same.
LRESULT SendMessageTimeoutA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT flags,
                            UINT timeout, DWORD_PTR* result);
// TRUE while the window procedure runs a message sent by another thread or
// process (not one posted, nor one sent by its own thread).
BOOL InSendMessage();
// Waits for no process. HWND_BROADCAST: every top-level window of every
// process, a stopped one's included, which takes it when it goes on.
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

// Painting. Nothing is drawn: a window records what it would draw. A window
// that becomes visible (with its visible children) or is invalidated waits
// for a paint; when its thread finds no sent or posted message, it takes
// WM_PAINT for it (parents first) before any WM_TIMER, and the window counts
// as painted from then on. WM_PAINT carries no device context: BeginPaint
// sends WM_ERASEBKGND when the background is to be erased (after showing, or
// an invalidation that asked for it), and DefWindowProc's WM_PAINT does just
// that. Hidden windows, and children of hidden or minimised windows, are
// not painted. What a paint draws (DrawIcon, icon.h) is recorded on the
// window, begun anew whenever BeginPaint erases its background
// (mirel::desktop::Drawing).
using HDC = uintptr_t;
struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;  // TRUE when WM_ERASEBKGND left the background to the painter
};
BOOL InvalidateRect(HWND hwnd, const void* rect, BOOL erase);
// Paints the window at once when it waits for a paint and can be seen.
BOOL UpdateWindow(HWND hwnd);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint);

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
// False when the window is unknown or its process cannot be reached, and
// at once when that process cannot answer now (Answers): a look waits on
// no stopped process.
bool Inspect(HWND hwnd, const std::string& request, std::string* answer);
// Whether hwnd is a window of this process, or of another that answers now:
// false for a window of a process that is stopped or owes an earlier
// listing, which a listing shows as it last published its windows.
bool Answers(HWND hwnd);

// The slot of this process on the desktop (0 until it has one).
uint32_t OwnSlot();

// Waits ns on platform/clock, running meanwhile the messages other threads
// and processes send to the calling thread's windows, as a thread waiting
// in SendMessage does: a window's thread that has to wait for something
// keeps answering the programs. Posted messages and timers wait for its
// loop, and so do the tools' inspection requests (Inspect): a tool works a
// program as a person does, who cannot click in it while it is busy.
void SleepAnswering(int64_t ns);

// What the paints of a window of this process drew since its background was
// last erased, one line each ("icon=138 at 0,0"); renderings show them.
std::vector<std::string> Drawing(HWND hwnd);
// Adds a line to what the window behind a paint's device context drew;
// false when it is no window of this process.
bool RecordDrawing(HDC hdc, const std::string& line);

// Runs the paints the calling thread's windows wait for, as its message
// loop would once idle; renderings call it, so they show a window as it
// has been painted.
void PaintPending();

// What DrawAnimatedRects was asked to animate in this process, oldest
// first: "caption <l>,<t>,<r>,<b> -> <l>,<t>,<r>,<b>" (the last 100).
std::vector<std::string> AnimatedRects();

}  // namespace mirel::desktop
