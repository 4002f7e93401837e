// CHyperlink: a static text control that behaves as a link. It shows its
// text in the link colours, underlined, with a hand cursor and a tooltip
// holding the target, and opens the target with the shell when clicked. The
// About dialogs of the agent and the monitor use it.
//
// Opening: the shell's "open" is `xdg-open TARGET`; when that fails, the
// command registered for ".htm" (HKEY_CLASSES_ROOT\.htm, then
// <class>\shell\open\command) is run. The target is always handed over as
// one argument of its own, never pasted into a command line, so a target
// cannot add words or commands to it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop/dialog.h"
#include "platform/desktop/gdi.h"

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

class CHyperlink {
  public:
    CHyperlink();
    virtual ~CHyperlink();

    // Shared by every link; hover -1 means the system highlight colour.
    static void SetColours(COLORREF link, COLORREF active, COLORREF visited,
                           COLORREF hover = static_cast<COLORREF>(-1));
    static void SetColours(const HyperlinkColours& colours);
    static HyperlinkColours GetColours();
    // 0: load the default cursor again (the Windows help program's hand,
    // when it is installed in the Windows folder; else none).
    static void SetHandCursor(uintptr_t cursor);
    static uintptr_t GetHandCursor();

    // Makes the control of a dialog a link: an empty target takes the text,
    // an empty text the target.
    BOOL Attach(Dialog* dialog, int id);
    void SetTarget(const std::string& target);
    std::string GetTarget() const { return m_Target; }
    // 0 (nothing changed) when the masks overlap.
    BOOL ChangeStyle(DWORD remove, DWORD add, BOOL redraw = TRUE);
    DWORD GetStyle() const { return m_Style; }
    void SetVisited(bool visited = true) { m_Visited = visited; }
    bool IsVisited() const { return m_Visited; }
    bool IsHovering() const { return m_Hover; }

    // The colour the text is drawn in now.
    COLORREF TextColour() const;
    // What the mouse and keyboard do.
    void OnMouseMove(bool inside);
    void OnLButtonDown();
    void OnLButtonUp();
    void OnSetFocus();
    void OnKillFocus();
    void OnSpaceKey();

    // Opens the target; on failure beeps and shows the error box.
    void FollowLink();
    // The shell's "open" of the target, or the ".htm" command; above 32 on
    // success.
    static int OpenTarget(const std::string& target, int show);
    static void ReportOpenError(int result);
    // "The specified file was not found." and the others, by result.
    static std::string ErrorText(int result);

  private:
    bool m_Active = false;
    bool m_Hover = false;
    bool m_Visited = false;
    DWORD m_Style = HLINK_UNDERLINED | HLINK_AUTOSIZE | HLINK_GETFOCUS;
    std::string m_Target;
    Dialog* m_pDialog = nullptr;
    int m_Id = 0;
};
