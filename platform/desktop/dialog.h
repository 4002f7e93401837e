// Headless dialogs: dialogs built from data tables, their controls as child
// windows with ids, kinds, texts and states, notifications as the target
// sends them, modal and modeless dialogs, and property sheets.
//
// Nothing is drawn. People and tests see a dialog through its text
// rendering (Render: one line per control) and act on it as a user would
// (Click, Type, Select), in the program or from `mirel-desktop`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/gdi.h"
#include "platform/desktop/icon.h"
#include "platform/desktop/window.h"

enum class ControlKind {
    kStatic,
    kGroupBox,
    kEdit,
    kComboBox,
    kCheckBox,
    kRadioButton,
    kPushButton,
    kSlider,
    kListBox,
    kPicture,
    kTooltip,
    kTab,
};

// Static control styles (GWL_STYLE): the text's alignment, and a text
// centred vertically.
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
constexpr DWORD SS_CENTERIMAGE = 0x0200;

// Control flags of a template row.
constexpr uint32_t kCtlDisabled = 0x1;
constexpr uint32_t kCtlHidden = 0x2;
constexpr uint32_t kCtlDigitsOnly = 0x4;  // ES_NUMBER
constexpr uint32_t kCtlReadOnly = 0x8;    // ES_READONLY
constexpr uint32_t kCtlGroup = 0x10;      // WS_GROUP: starts a group of radio buttons
constexpr uint32_t kCtlMasked = 0x20;     // a secret (a PIN): renderings show one '*' per character

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;
    uint32_t flags = 0;
    HICON icon = 0;  // the icon of a picture or button, as the template gives it
};

struct DialogTemplate {
    const char* caption;
    std::vector<ControlTemplate> controls;
};

// Notifications (HIWORD of WM_COMMAND's wParam) and control messages.
constexpr WORD BN_CLICKED = 0;
constexpr WORD EN_CHANGE = 0x0300;
constexpr WORD CBN_SELCHANGE = 1;
constexpr WORD LBN_SELCHANGE = 1;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_GETIMAGE = 0x00F6;
constexpr UINT BM_SETIMAGE = 0x00F7;
constexpr UINT STM_SETICON = 0x0170;
constexpr UINT STM_GETICON = 0x0171;
constexpr UINT EM_GETMODIFY = 0x00B8;
constexpr UINT EM_SETMODIFY = 0x00B9;
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr UINT EM_SETREADONLY = 0x00CF;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_INSERTSTRING = 0x0181;
constexpr UINT LB_DELETESTRING = 0x0182;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETCURSEL = 0x0188;
constexpr UINT LB_GETTEXT = 0x0189;
constexpr UINT LB_GETTEXTLEN = 0x018A;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_DIR = 0x018D;
constexpr UINT LB_GETHORIZONTALEXTENT = 0x0193;
constexpr UINT LB_SETHORIZONTALEXTENT = 0x0194;
constexpr LRESULT LB_ERR = -1;
constexpr LRESULT LB_ERRSPACE = -2;
// LB_DIR: the files of a pattern ("C:\folder\*.log"), with DDL_DIRECTORY
// the folders too (as "[name]"), with DDL_EXCLUSIVE only those.
constexpr WPARAM DDL_READWRITE = 0x0000;
constexpr WPARAM DDL_DIRECTORY = 0x0010;
constexpr WPARAM DDL_EXCLUSIVE = 0x8000;
constexpr UINT TBM_GETPOS = 0x0400;
constexpr UINT TBM_SETPOS = 0x0405;
constexpr UINT TBM_SETRANGE = 0x0406;
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;
constexpr int CB_ERR = -1;
constexpr int ID_APPLY_NOW = 0x3021;
// From a page to its sheet: the page holds edits, or none any more.
constexpr UINT PSM_CHANGED = WM_USER + 104;
constexpr UINT PSM_UNCHANGED = WM_USER + 109;
constexpr int kSheetTabId = 0x3020;

// Where a dialog's controls lie: one row each in template order, kControlRow
// apart and kControlWidth wide, inside a margin of kDialogMargin; the
// dialog is as large as its rows and margins. A child dialog (a property
// page) lies below its parent's rows, which grows to hold it.
constexpr int kDialogMargin = 8;
constexpr int kControlRow = 24;
constexpr int kControlHeight = 20;
constexpr int kControlWidth = 320;

// The state of one control (kept beside its window; the text is the
// window's text).
struct Control {
    int id = 0;
    ControlKind kind = ControlKind::kStatic;
    HWND hwnd = 0;
    bool checked = false;
    std::vector<std::string> items;
    int selection = -1;
    int limit = 0;  // 0: none
    bool digits_only = false;
    bool read_only = false;
    bool modified = false;
    bool group_start = false;
    bool masked = false;
    int position = 0;
    int range_min = 0;
    int range_max = 100;
    HICON icon = 0;  // BM_SETIMAGE (IMAGE_ICON), STM_SETICON
    HFONT font = 0;  // WM_SETFONT; 0: the dialog font
    int extent = 0;  // a list's horizontal extent (LB_SETHORIZONTALEXTENT)
};

class Dialog {
  public:
    explicit Dialog(DialogTemplate tmpl);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Creates the dialog, sends WM_INITDIALOG and runs a message loop until
    // EndDialog; the value given to EndDialog (-1 when it cannot be made;
    // a WM_QUIT ends it too and is posted again).
    intptr_t DoModal(HWND parent = 0);
    // Modeless: creates it (visible) and returns at once.
    BOOL Create(HWND parent = 0);
    BOOL DestroyWindow();
    void EndDialog(intptr_t result);

    HWND GetSafeHwnd() const { return m_hWnd; }
    HWND GetDlgItem(int id) const;
    Control* Item(int id);
    const std::vector<Control>& Controls() const { return m_controls; }
    const DialogTemplate& Template() const { return m_template; }

    // Control helpers, as the programs call them.
    void SetDlgItemText(int id, const char* text);
    std::string GetDlgItemText(int id) const;
    void CheckDlgButton(int id, UINT check);
    UINT IsDlgButtonChecked(int id) const;
    LRESULT SendDlgItemMessage(int id, UINT message, WPARAM wparam, LPARAM lparam);

    // What a user does; false when the control is absent, hidden, disabled
    // or of another kind.
    bool Click(int id);
    bool Type(int id, const std::string& text);
    bool Select(int id, int index);

    // Caption line (with the window's big icon, when it has one, and
    // "iconic" while minimised), then one line per control: id, kind, text,
    // state, icon, a font other than the dialog font, "focus", a list's
    // extent and what the control's paints drew ("paint: ..."); then what
    // the dialog's paints drew ("paint" lines).
    virtual std::string Render() const;

    // A message the loop took, before it is dispatched (keys, for one):
    // TRUE keeps it from its window. The loop asks every dialog from the
    // message's window up to its top-level window (RunMessage).
    virtual BOOL PreTranslateMessage(MSG*) { return FALSE; }

    // The dialog behind a window of this process, or null.
    static Dialog* FromHandle(HWND hwnd);

  protected:
    virtual BOOL OnInitDialog() { return TRUE; }
    // WM_COMMAND; the default ends the dialog on IDOK and IDCANCEL.
    virtual BOOL OnCommand(WORD id, WORD code, HWND control);
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    virtual void OnDestroy() {}
    // Every message of the dialog window; the default handles
    // WM_INITDIALOG, WM_COMMAND, WM_CLOSE and WM_DESTROY, and reflects a
    // static control's colour request (WM_CTLCOLORSTATIC) back to the
    // control as OCM_CTLCOLORSTATIC.
    virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);

    // Makes the window and its controls (hidden until shown).
    BOOL CreateWindows(HWND parent, bool child);

    HWND m_hWnd = 0;

  private:
    static LRESULT DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT ControlProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT ControlMessage(Control& c, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT ListMessage(Control& c, UINT message, WPARAM wparam, LPARAM lparam);
    void Notify(const Control& c, WORD code);

    DialogTemplate m_template;
    std::vector<Control> m_controls;
    bool m_ended = false;
    intptr_t m_result = 0;
};

// A page of a property sheet: a dialog whose OnApply may refuse.
class PropertyPage : public Dialog {
  public:
    explicit PropertyPage(DialogTemplate tmpl) : Dialog(std::move(tmpl)) {}
    // FALSE refuses: the sheet stops applying and stays open.
    virtual BOOL OnApply() { return TRUE; }
    virtual BOOL OnSetActive() { return TRUE; }
    virtual BOOL OnKillActive() { return TRUE; }
    // Tells the sheet (PSM_CHANGED, PSM_UNCHANGED), which enables Apply while
    // a page holds edits.
    void SetModified(bool modified = true);
    bool IsModified() const { return m_modified; }
    friend class PropertySheet;

  private:
    bool m_modified = false;
};

// Pages under a tab (id kSheetTabId) with OK (1), Cancel (2) and Apply
// (ID_APPLY_NOW). OK and Apply apply each page in order and stop at the
// first refusal, which makes that page active; OK then closes the sheet.
class PropertySheet : public Dialog {
  public:
    explicit PropertySheet(const char* caption);
    // Pages added or removed while the sheet exists get or lose their
    // window and tab at once.
    void AddPage(PropertyPage* page);
    void RemovePage(PropertyPage* page);
    bool HasPage(const PropertyPage* page) const;
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    PropertyPage* GetPage(int index) const;
    int GetActiveIndex() const { return m_active; }
    PropertyPage* GetActivePage() const;
    BOOL SetActivePage(int index);
    // Applies every page in order; false at the first refusal.
    bool Apply();
    std::string Render() const override;

  protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code, HWND control) override;
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
    // On a page's PSM_CHANGED or PSM_UNCHANGED: Apply enabled while a page
    // holds edits.
    virtual void UpdateApplyButton();

  private:
    std::vector<PropertyPage*> m_pages;
    int m_active = 0;
};

namespace mirel::desktop {

// The kind's name in renderings ("static", "group", "edit", "combo",
// "check", "radio", "button", "slider", "list", "picture", "tooltip",
// "tab").
const char* ControlKindName(ControlKind kind);

// Takes a message as the dialogs' loop does: the pre-translation of each
// dialog from the message's window up to its top-level window, and unless
// one kept it, TranslateMessage and DispatchMessage.
void RunMessage(MSG* msg);

}  // namespace mirel::desktop
