// The tooltip control: a pop-up window of class "tooltips_class32" that
// shows the text of the tool under the cursor. Its owner relays the mouse
// messages to it (ToolTipCtrl::RelayEvent): a move over a tool shows that
// tool's text, a move over none or a button hides it, and the control itself
// hides a tip once the cursor has left its tool. The tip shows at once;
// the delays are kept for those who ask (TTM_GETDELAYTIME), as nothing here
// waits for a person to notice a tip.
//
// A tool is a window of its own, counted while it and its parents are
// visible. The program works its tooltips through ToolTipCtrl; the window
// takes only messages whose parameters are numbers (TTM_...), so that no
// other process can hand it a pointer. People and tools see the tips shown
// through the desktop's inspection request "mouse" (ShownTips).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/gdi.h"
#include "platform/desktop/window.h"

constexpr const char* TOOLTIPS_CLASSA = "tooltips_class32";

constexpr UINT TTM_ACTIVATE = WM_USER + 1;
constexpr UINT TTM_SETDELAYTIME = WM_USER + 3;
constexpr UINT TTM_GETTOOLCOUNT = WM_USER + 13;
constexpr UINT TTM_SETTIPTEXTCOLOR = WM_USER + 20;
constexpr UINT TTM_GETDELAYTIME = WM_USER + 21;
constexpr UINT TTM_GETTIPTEXTCOLOR = WM_USER + 23;
constexpr UINT TTM_SETMAXTIPWIDTH = WM_USER + 24;
constexpr UINT TTM_GETMAXTIPWIDTH = WM_USER + 25;
constexpr UINT TTM_POP = WM_USER + 28;

// TTM_SETDELAYTIME and TTM_GETDELAYTIME: which delay.
constexpr WPARAM TTDT_AUTOMATIC = 0;
constexpr WPARAM TTDT_RESHOW = 1;
constexpr WPARAM TTDT_AUTOPOP = 2;
constexpr WPARAM TTDT_INITIAL = 3;

// Registers the tooltip control's window class (once per process).
void InitCommonControls();

// A tooltip control as the programs' dialogs keep one. Used on the thread
// that created it.
class ToolTipCtrl {
  public:
    ToolTipCtrl() = default;
    ~ToolTipCtrl();
    ToolTipCtrl(const ToolTipCtrl&) = delete;
    ToolTipCtrl& operator=(const ToolTipCtrl&) = delete;

    // A hidden tooltip window owned by owner.
    BOOL Create(HWND owner);
    BOOL DestroyWindow();
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The window tool as a tool of its own; false when it is one already.
    BOOL AddTool(HWND tool, const char* text);
    void UpdateTipText(const char* text, HWND tool);
    // A mouse message taken by the owner (its point on the screen in pt).
    void RelayEvent(const MSG* msg);
    void Activate(BOOL active);
    int SetMaxTipWidth(int width);
    void SetMargin(const RECT& margin);
    void SetTipTextColor(COLORREF colour);
    void SetDelayTime(WPARAM which, int milliseconds);

  private:
    HWND m_hWnd = 0;
};

namespace mirel::desktop {

// The tips shown now by the tooltips of this process, one line each:
// tip "<text>", then what differs from a new control's settings:
// " width=<max width>", " margins=<all four>" (or l,t,r,b), " colour=#rrggbb",
// " delay=<initial delay ms>".
std::vector<std::string> ShownTips();

}  // namespace mirel::desktop
