// CHyperlink: a static text control that behaves as a link. It shows its
// text in the link colours, underlined, with a hand cursor and a tooltip
// holding the target, and opens the target with the shell when clicked. The
// About dialogs of the agent and the monitor use it.
//
// Attach makes a dialog's static control a link: the control's messages
// reach the link first (its window procedure is replaced; what the link
// does not take goes on to the control). The link answers the mouse's hit
// test for its whole area (a plain static lets the mouse through to the
// dialog), shows the shared cursor, captures the mouse while it hovers, and
// hands every mouse message to its tooltip.
//
// Opening: the shell's "open" of the target (ShellExecuteA); when that
// fails, the command registered for ".htm" (HKEY_CLASSES_ROOT\.htm, then
// <class>\shell\open\command) is run. The target is always handed over as
// one argument of its own, never pasted into a command line, so a target
// cannot add words or commands to it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop/dialog.h"
#include "platform/desktop/gdi.h"
#include "platform/desktop/mouse.h"
#include "platform/desktop/subclass.h"
#include "platform/desktop/tooltip.h"

// The system's highlight colour, used for the hover colour -1.
constexpr COLORREF kSystemHighlight = RGB_W(49, 106, 197);

constexpr DWORD HLINK_UNDERLINED = 0x01;
constexpr DWORD HLINK_HOTTRACK = 0x02;
constexpr DWORD HLINK_AUTOSIZE = 0x04;
constexpr DWORD HLINK_DOWNCLICK = 0x08;
constexpr DWORD HLINK_GETFOCUS = 0x10;
constexpr DWORD HLINK_NOHANDCURSOR = 0x20;
constexpr DWORD HLINK_NOCOLOURFOCUS = 0x40;

struct HyperlinkColours {
    COLORREF link;
    COLORREF active;
    COLORREF visited;
    COLORREF hover;
};

class CHyperlink : public SubclassedWindow {
  public:
    CHyperlink();
    ~CHyperlink() override;

    // Shared by every link; hover -1 means the system highlight colour.
    static void SetColours(COLORREF link, COLORREF active, COLORREF visited,
                           COLORREF hover = static_cast<COLORREF>(-1));
    static void SetColours(const HyperlinkColours& colours);
    static HyperlinkColours GetColours();
    // 0: load the default cursor again (the Windows help program's hand,
    // cursor 106 of winhlp32.exe in the Windows folder; else none).
    static void SetHandCursor(HCURSOR cursor);
    static HCURSOR GetHandCursor();

    // Makes the static control id of a dialog a link: an empty target takes
    // the text, an empty text the target; the link font is the control's
    // font (underlined with HLINK_UNDERLINED; without a font auto-size is
    // switched off); the default cursor is loaded unless
    // HLINK_NOHANDCURSOR; a tooltip holding the target covers the control.
    BOOL Attach(Dialog* dialog, int id);
    // With the window: hides it, re-fits it, puts the target into the
    // tooltip and shows it again.
    void SetTarget(const std::string& target);
    std::string GetTarget() const { return m_Target; }
    // 0 (nothing changed) when the masks overlap. With redraw and a window:
    // the link font follows HLINK_UNDERLINED, adding HLINK_AUTOSIZE re-fits,
    // removing HLINK_HOTTRACK redraws.
    BOOL ChangeStyle(DWORD remove, DWORD add, BOOL redraw = TRUE);
    DWORD GetStyle() const { return m_Style; }
    void SetVisited(bool visited = true) { m_Visited = visited; }
    bool IsVisited() const { return m_Visited; }
    bool IsHovering() const { return m_Hover; }

    // The colour the text is drawn in now.
    COLORREF TextColour() const;

    // Opens the target; on failure beeps and shows the error box, else the
    // link is visited.
    void FollowLink();
    // The shell's "open" of the target, or the ".htm" command; above 32 on
    // success.
    static int OpenTarget(const std::string& target, int show);
    static void ReportOpenError(int result);
    // "The specified file was not found." and the others, by result.
    static std::string ErrorText(int result);

  protected:
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
    void OnUnsubclassed() override { m_ToolTip.DestroyWindow(); }

  private:
    // The link font: a copy of font, underlined as the style says.
    void SetLinkFont(HFONT font);
    // Auto-size: the window fitted to its text.
    void PositionWindow();
    void Redraw();
    void RelayToTooltip(UINT message, WPARAM wparam, LPARAM lparam);
    void OnMouseMove(POINT point);
    void OnLButtonDown();
    void OnLButtonUp();

    bool m_Active = false;  // focused or pressed
    bool m_Hover = false;
    bool m_Visited = false;
    DWORD m_Style = HLINK_UNDERLINED | HLINK_AUTOSIZE | HLINK_GETFOCUS;
    std::string m_Target;
    HFONT m_LinkFont = 0;
    ToolTipCtrl m_ToolTip;
};
