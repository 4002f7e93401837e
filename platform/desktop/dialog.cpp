/*
 * Builds dialogs and property sheets from templates, as one window per dialog and one child window
 * per control, and lets a caller drive them and print them as text. Window text, visibility and
 * enabled state live in the windows; checks, items, selections, limits and icons live in the
 * dialog's control records. A message reaches its dialog through the pointer stored in the window
 * at creation, and control messages are answered from those records. Clicking, typing and
 * selecting change the state first and then notify the dialog by a sent message, so handlers run
 * before the call returns. A sheet is itself a dialog whose pages are child dialogs, created once
 * the sheet has its window.
 */
#include "platform/desktop/dialog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/desktop/keyboard.h"
#include "platform/win32/file_system.h"

namespace {

constexpr const char* kDialogClass = "#32770";
constexpr const char* kControlClass = "MirelControl";
constexpr WPARAM kThumbPosition = 4;  // TB_THUMBPOSITION

// Guards g_dialogs. It is held for a single map operation at a time and released before a message
// is handed to a dialog, whose handlers may call FromHandle themselves.
std::mutex g_mutex;
std::map<HWND, Dialog*> g_dialogs;

// Registers both window classes and the inspector once per process. The procedures come in as
// arguments because they are members of Dialog, and those of the first call stay in use.
void RegisterClasses(WNDPROC dialog_proc, WNDPROC control_proc) {
    static std::once_flag once;
    std::call_once(once, [&] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = dialog_proc;
        wc.lpszClassName = kDialogClass;
        RegisterClassA(&wc);
        wc.lpfnWndProc = control_proc;
        wc.lpszClassName = kControlClass;
        RegisterClassA(&wc);
        mirel::desktop::SetInspector(mirel::desktop::DialogInspector);
    });
}

bool IsButton(ControlKind k) {
    return k == ControlKind::kPushButton || k == ControlKind::kCheckBox ||
           k == ControlKind::kRadioButton;
}

bool HasItems(ControlKind k) {
    return k == ControlKind::kComboBox || k == ControlKind::kListBox || k == ControlKind::kTab;
}

// Statics, group boxes and pictures let the mouse through to their dialog.
bool LetsMouseThrough(ControlKind k) {
    return k == ControlKind::kStatic || k == ControlKind::kGroupBox || k == ControlKind::kPicture;
}

// LB_DIR: the entries of a pattern, in the order the folder lists them;
// false when the pattern cannot be searched.
bool ListFolder(const char* pattern, WPARAM attributes, std::vector<std::string>* entries) {
    WIN32_FIND_DATAA found;
    HANDLE search = pattern != nullptr ? FindFirstFileA(pattern, &found) : INVALID_HANDLE_VALUE;
    if (search == INVALID_HANDLE_VALUE) return false;
    // FindFirstFileA has already filled in the first entry, so the body runs before FindNextFileA
    // is asked for another.
    do {
        const std::string name = found.cFileName;
        const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (folder) {
            // A folder "sub" is listed as "[sub]", and only when DDL_DIRECTORY is asked for. The
            // entry "." is left out but ".." is kept, so a list can lead upwards.
            if ((attributes & DDL_DIRECTORY) != 0 && name != ".")
                entries->push_back("[" + name + "]");
        } else if ((attributes & DDL_EXCLUSIVE) == 0) {
            // DDL_EXCLUSIVE leaves plain files out, so together with DDL_DIRECTORY it yields
            // folders alone.
            entries->push_back(name);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return true;
}

}  // namespace

namespace mirel::desktop {

const char* ControlKindName(ControlKind kind) {
    switch (kind) {
        case ControlKind::kStatic:
            return "static";
        case ControlKind::kGroupBox:
            return "group";
        case ControlKind::kEdit:
            return "edit";
        case ControlKind::kComboBox:
            return "combo";
        case ControlKind::kCheckBox:
            return "check";
        case ControlKind::kRadioButton:
            return "radio";
        case ControlKind::kPushButton:
            return "button";
        case ControlKind::kSlider:
            return "slider";
        case ControlKind::kListBox:
            return "list";
        case ControlKind::kPicture:
            return "picture";
        case ControlKind::kTooltip:
            return "tooltip";
        case ControlKind::kTab:
            return "tab";
    }
    return "?";
}

// Offers the message to each dialog from its window upwards before normal handling. Control
// windows are not in g_dialogs, so the walk passes over them to their parent; a page is asked
// before its sheet. The first PreTranslateMessage that returns true consumes the message, which is
// then neither translated nor dispatched.
void RunMessage(MSG* msg) {
    for (HWND h = msg->hwnd; h != 0; h = GetParent(h)) {
        Dialog* d = Dialog::FromHandle(h);
        if (d != nullptr && d->PreTranslateMessage(msg)) return;
    }
    TranslateMessage(msg);
    DispatchMessageA(msg);
}

}  // namespace mirel::desktop

Dialog::Dialog(DialogTemplate tmpl) : m_template(std::move(tmpl)) {}

// The control records still exist while this body runs, so messages sent during the destruction
// can use them. The derived part of the object is already gone by then, so a class with its own
// OnDestroy must have its window destroyed earlier.
Dialog::~Dialog() {
    if (m_hWnd != 0) ::DestroyWindow(m_hWnd);
}

// Null for a window that is not a dialog, controls included. The lock covers the lookup only, so
// the caller must know that the dialog outlives its use of the pointer.
Dialog* Dialog::FromHandle(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_dialogs.find(hwnd);
    return it == g_dialogs.end() ? nullptr : it->second;
}

// Makes the windows but neither shows the dialog nor sends WM_INITDIALOG; the callers do that once
// the controls exist. It also resets the result, so one object can be run again.
BOOL Dialog::CreateWindows(HWND parent, bool child) {
    RegisterClasses(DialogProc, ControlProc);
    m_ended = false;
    m_result = 0;
    // An owned popup stays a top-level window (its owner is not kept).
    const int rows = static_cast<int>(m_template.controls.size());
    const int width = kControlWidth + 2 * kDialogMargin;
    const int height = rows * kControlRow + 2 * kDialogMargin;
    // A page lies below its sheet's own rows; the sheet grows to hold it.
    const Dialog* holder = child ? FromHandle(parent) : nullptr;
    // A sheet has four controls of its own, so its pages start at 4 * kControlRow + kDialogMargin,
    // just under the last of them.
    const int top =
        holder != nullptr
            ? static_cast<int>(holder->m_template.controls.size()) * kControlRow + kDialogMargin
            : 0;
    // Until this call returns m_hWnd does not hold the new handle, so DialogProc leaves the
    // creation messages to the default procedure and WindowProc never sees them.
    m_hWnd = CreateWindowExA(0, kDialogClass, m_template.caption, child ? WS_CHILD : WS_POPUP, 0,
                             top, width, height, child ? parent : 0, nullptr, nullptr, this);
    if (m_hWnd == 0) return FALSE;
    RECT room{0, 0, 0, 0};
    if (child && GetClientRect(parent, &room) &&
        (room.right < width || room.bottom < top + height)) {
        // Grows the parent only where it is too small, so a sheet with several pages ends up large
        // enough for the largest.
        SetWindowPos(parent, 0, 0, 0, std::max<int>(room.right, width),
                     std::max<int>(room.bottom, top + height),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    m_controls.clear();
    m_controls.reserve(m_template.controls.size());
    // The records are completed before the first control window is made, so no message sent during
    // creation meets a vector that is still growing, and pointers into it hold until the next
    // CreateWindows.
    for (const ControlTemplate& t : m_template.controls) {
        Control c;
        c.id = t.id;
        c.kind = t.kind;
        c.digits_only = (t.flags & kCtlDigitsOnly) != 0;
        c.read_only = (t.flags & kCtlReadOnly) != 0;
        c.group_start = (t.flags & kCtlGroup) != 0;
        c.masked = (t.flags & kCtlMasked) != 0;
        c.icon = t.icon;
        m_controls.push_back(c);
    }
    for (size_t i = 0; i < m_controls.size(); ++i) {
        const ControlTemplate& t = m_template.controls[i];
        DWORD style = WS_CHILD | ((t.flags & kCtlHidden) ? 0 : WS_VISIBLE) |
                      ((t.flags & kCtlDisabled) ? WS_DISABLED : 0);
        const int row = static_cast<int>(i);
        // For a child window the menu argument carries its id, which ControlProc reads back with
        // GetDlgCtrlID. The record's handle is set only when the call returns, so the initial text
        // neither counts as an edit nor sends EN_CHANGE.
        m_controls[i].hwnd = CreateWindowExA(
            0, kControlClass, t.text != nullptr ? t.text : "", style, kDialogMargin,
            kDialogMargin + row * kControlRow, kControlWidth, kControlHeight, m_hWnd,
            reinterpret_cast<void*>(static_cast<intptr_t>(t.id)), nullptr, this);
    }
    return TRUE;
}

// Runs its own message loop until EndDialog is called and returns the result given there. It
// returns -1 when the window cannot be made or when WM_QUIT arrives.
intptr_t Dialog::DoModal(HWND parent) {
    if (!CreateWindows(parent, false)) return -1;
    SendMessageA(m_hWnd, WM_INITDIALOG, 0, 0);
    // OnInitDialog may already have called EndDialog; the dialog is then never shown and the loop
    // below does not run.
    if (!m_ended) ShowWindow(m_hWnd, SW_SHOW);
    MSG msg;
    while (!m_ended) {
        if (!GetMessageA(&msg, 0, 0, 0)) {
            // GetMessageA has taken WM_QUIT off the queue. It is posted again with the same exit
            // code so that the loop around this dialog ends too.
            PostQuitMessage(static_cast<int>(msg.wParam));
            m_result = -1;
            break;
        }
        mirel::desktop::RunMessage(&msg);
    }
    DestroyWindow();
    return m_result;
}

// Returns at once and leaves the pumping of messages to the caller. EndDialog does not close such
// a dialog, since only DoModal's loop acts on the flag; DestroyWindow does.
BOOL Dialog::Create(HWND parent) {
    if (!CreateWindows(parent, false)) return FALSE;
    SendMessageA(m_hWnd, WM_INITDIALOG, 0, 0);
    ShowWindow(m_hWnd, SW_SHOW);
    return TRUE;
}

BOOL Dialog::DestroyWindow() {
    if (m_hWnd == 0) return FALSE;
    BOOL ok = ::DestroyWindow(m_hWnd);
    // Cleared only after the destruction, because DialogProc passes WM_DESTROY on to WindowProc,
    // and so to OnDestroy, only while m_hWnd still matches. The control records stay until the
    // windows are next created.
    m_hWnd = 0;
    return ok;
}

// Only marks the end. The handler that calls it can go on using the window, which DoModal destroys
// after its loop has seen the flag.
void Dialog::EndDialog(intptr_t result) {
    m_ended = true;
    m_result = result;
    if (m_hWnd != 0) PostMessageA(m_hWnd, WM_NULL, 0, 0);  // wakes the modal loop
}

HWND Dialog::GetDlgItem(int id) const {
    for (const Control& c : m_controls) {
        if (c.id == id) return c.hwnd;
    }
    return 0;
}

// When two controls share an id the first one wins. The pointer goes stale when CreateWindows
// rebuilds the records.
Control* Dialog::Item(int id) {
    for (Control& c : m_controls) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

void Dialog::SetDlgItemText(int id, const char* text) {
    HWND h = GetDlgItem(id);
    if (h != 0) SetWindowTextA(h, text);
}

std::string Dialog::GetDlgItemText(int id) const {
    HWND h = GetDlgItem(id);
    return h != 0 ? GetWindowTextString(h) : std::string();
}

// Sets the one control without sending BN_CLICKED and without clearing the other radio buttons of
// its group, both of which Click does.
void Dialog::CheckDlgButton(int id, UINT check) {
    SendDlgItemMessage(id, BM_SETCHECK, check, 0);
}

// Reads the record and not the window, so it still answers after DoModal has returned and the
// window is gone. An unknown id counts as unchecked.
UINT Dialog::IsDlgButtonChecked(int id) const {
    for (const Control& c : m_controls) {
        if (c.id == id) return c.checked ? BST_CHECKED : BST_UNCHECKED;
    }
    return BST_UNCHECKED;
}

LRESULT Dialog::SendDlgItemMessage(int id, UINT message, WPARAM wparam, LPARAM lparam) {
    HWND h = GetDlgItem(id);
    return h != 0 ? SendMessageA(h, message, wparam, lparam) : 0;
}

// Sent, not posted: the dialog's OnCommand has finished when this returns. Callers therefore
// update the control's record first.
void Dialog::Notify(const Control& c, WORD code) {
    if (m_hWnd != 0) {
        SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(c.id), code),
                     static_cast<LPARAM>(c.hwnd));
    }
}

// Does what a user's click would, and refuses a control a user could not click: unknown, not a
// button, hidden or disabled. True means the click was delivered, whatever the handler made of it.
bool Dialog::Click(int id) {
    Control* c = Item(id);
    if (c == nullptr || !IsButton(c->kind) || !IsWindowVisible(c->hwnd) ||
        !IsWindowEnabled(c->hwnd)) {
        return false;
    }
    if (c->kind == ControlKind::kCheckBox) c->checked = !c->checked;
    if (c->kind == ControlKind::kRadioButton) {
        // The group: from the nearest group start at or before it to the next.
        size_t at = static_cast<size_t>(c - m_controls.data());
        // With group starts at 0 and 3 and radio buttons at 1, 2 and 4, a click on 2 walks back to
        // 0, clears 1 and 2, stops at 3 and leaves 4 alone. Without a group start before it the
        // group begins at control 0.
        size_t first = at;
        while (first > 0 && !m_controls[first].group_start) --first;
        for (size_t i = first; i < m_controls.size(); ++i) {
            // The first control is normally a group start itself, so only a later one ends the
            // group.
            if (i > first && m_controls[i].group_start) break;
            if (m_controls[i].kind == ControlKind::kRadioButton) m_controls[i].checked = false;
        }
        c->checked = true;
    }
    Notify(*c, BN_CLICKED);
    return true;
}

// Replaces the whole text instead of adding to it. In a digits-only control with a limit of 2,
// "1a23" is filtered to "123" and then cut to "12", so refused characters do not use up the limit.
bool Dialog::Type(int id, const std::string& text) {
    Control* c = Item(id);
    if (c == nullptr || (c->kind != ControlKind::kEdit && c->kind != ControlKind::kComboBox) ||
        c->read_only || !IsWindowVisible(c->hwnd) || !IsWindowEnabled(c->hwnd)) {
        return false;
    }
    std::string typed;
    for (char ch : text) {
        if (c->digits_only && (ch < '0' || ch > '9')) continue;  // refused as typed
        typed += ch;
    }
    if (c->limit > 0 && typed.size() > static_cast<size_t>(c->limit)) typed.resize(c->limit);
    SetWindowTextA(c->hwnd, typed.c_str());
    // Must follow SetWindowTextA, whose WM_SETTEXT handling clears the flag for an edit. A handler
    // of the EN_CHANGE sent in between still sees it cleared.
    c->modified = true;
    return true;
}

// For a slider the index is the new position and must lie in its range; for the other kinds it is
// an item number counted from 0. Choosing the current item again still notifies.
bool Dialog::Select(int id, int index) {
    Control* c = Item(id);
    if (c == nullptr || !IsWindowVisible(c->hwnd) || !IsWindowEnabled(c->hwnd)) return false;
    if (c->kind == ControlKind::kSlider) {
        if (index < c->range_min || index > c->range_max) return false;
        c->position = index;
        if (m_hWnd != 0) {
            // WM_HSCROLL has no place for a control id, so the handler tells sliders apart by the
            // window handle in lParam. The position travels in the high word of wParam.
            SendMessageA(m_hWnd, WM_HSCROLL, MAKEWPARAM(kThumbPosition, static_cast<WORD>(index)),
                         static_cast<LPARAM>(c->hwnd));
        }
        return true;
    }
    if (!HasItems(c->kind) || index < 0 || index >= static_cast<int>(c->items.size())) return false;
    c->selection = index;
    if (c->kind == ControlKind::kComboBox) SetWindowTextA(c->hwnd, c->items[index].c_str());
    // A tab reports CBN_SELCHANGE like a combo box, which is the code PropertySheet::OnCommand
    // waits for.
    Notify(*c, c->kind == ControlKind::kListBox ? LBN_SELCHANGE : CBN_SELCHANGE);
    return true;
}

// Writes a header line and then one line per control, such as "  1 button "OK" disabled".
// PropertySheet::Render cuts off the first seven characters, "dialog ", so that prefix must keep
// its length.
std::string Dialog::Render() const {
    std::ostringstream out;
    out << "dialog \"" << GetWindowTextString(m_hWnd) << '"';
    // Asks the default procedure directly, so a derived WindowProc takes no part in the answer.
    const auto icon = static_cast<HICON>(DefWindowProcA(m_hWnd, WM_GETICON, ICON_BIG, 0));
    if (icon != 0) out << " icon=" << mirel::desktop::IconSource(icon);
    if (IsIconic(m_hWnd)) out << " iconic";
    out << '\n';
    for (const Control& c : m_controls) {
        std::string text = GetWindowTextString(c.hwnd);
        // "abc" is printed as "***": the content is hidden while its length still shows.
        if (c.masked) text.assign(text.size(), '*');
        out << "  " << c.id << ' ' << mirel::desktop::ControlKindName(c.kind) << " \"" << text
            << '"';
        if (!IsWindowVisible(c.hwnd)) out << " hidden";
        if (!IsWindowEnabled(c.hwnd)) out << " disabled";
        if (c.checked) out << " checked";
        if (c.read_only) out << " readonly";
        if (c.digits_only) out << " digits";
        if (c.limit > 0) out << " limit=" << c.limit;
        if (c.modified) out << " modified";
        if (HasItems(c.kind)) {
            out << " items=[";
            for (size_t i = 0; i < c.items.size(); ++i) out << (i ? "|" : "") << c.items[i];
            out << "] sel=" << c.selection;
        }
        if (c.kind == ControlKind::kSlider) {
            out << " pos=" << c.position << " range=" << c.range_min << ".." << c.range_max;
        }
        if (c.icon != 0) out << " icon=" << mirel::desktop::IconSource(c.icon);
        if (c.font != 0 && c.font != mirel::desktop::DialogFont())
            out << " font=" << mirel::desktop::FontName(c.font);
        if (c.hwnd == GetFocus()) out << " focus";
        if (c.extent > 0) out << " extent=" << c.extent;
        const std::vector<std::string> drawn = mirel::desktop::Drawing(c.hwnd);
        for (size_t i = 0; i < drawn.size(); ++i) out << (i == 0 ? " paint: " : ", ") << drawn[i];
        out << '\n';
    }
    for (const std::string& drawn : mirel::desktop::Drawing(m_hWnd))
        out << "  paint " << drawn << '\n';
    return out.str();
}

// Handles clicks on OK and Cancel only. FALSE means not handled, which is what a derived class
// gets for other ids and for codes such as EN_CHANGE.
BOOL Dialog::OnCommand(WORD id, WORD code, HWND) {
    if (code != BN_CLICKED) return FALSE;
    if (id == IDOK) {
        OnOK();
        return TRUE;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

LRESULT Dialog::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_INITDIALOG:
            return OnInitDialog();
        case WM_COMMAND:
            return OnCommand(LOWORD(wparam), HIWORD(wparam), static_cast<HWND>(lparam));
        // Closing counts as Cancel. Returning 0 without the default handling leaves it to OnCancel
        // whether the window goes away.
        case WM_CLOSE:
            OnCancel();
            return 0;
        case WM_DESTROY:
            OnDestroy();
            return 0;
        // Sends the question back to the control that is being painted, so that the control can
        // set its own colours. A window that is not a direct child gets 0.
        case WM_CTLCOLORSTATIC: {
            const auto control = static_cast<HWND>(lparam);
            return ::GetParent(control) == m_hWnd
                       ? SendMessageA(control, OCM_CTLCOLORSTATIC, wparam, lparam)
                       : 0;
        }
        default:
            return DefWindowProcA(m_hWnd, message, wparam, lparam);
    }
}

LRESULT Dialog::DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        // CreateWindows passed the dialog as the creation parameter. It is stored with the window
        // here, at the start of creation, so that later messages find it.
        auto* self = static_cast<Dialog*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<intptr_t>(self));
        std::lock_guard<std::mutex> lock(g_mutex);
        g_dialogs[hwnd] = self;
        return TRUE;
    }
    auto* self = reinterpret_cast<Dialog*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (message == WM_NCDESTROY) {
        std::lock_guard<std::mutex> lock(g_mutex);
        // This message comes last in a window's life. Without the removal FromHandle would go on
        // returning a dialog for a dead handle.
        g_dialogs.erase(hwnd);
        return 0;
    }
    // Covers messages that arrive while CreateWindowExA is still running, when the dialog does not
    // know its handle yet.
    if (self == nullptr || self->m_hWnd != hwnd)
        return DefWindowProcA(hwnd, message, wparam, lparam);
    return self->WindowProc(message, wparam, lparam);
}

LRESULT Dialog::ControlProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* owner =
            static_cast<Dialog*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<intptr_t>(owner));
        return TRUE;
    }
    auto* owner = reinterpret_cast<Dialog*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    Control* c = owner != nullptr ? owner->Item(GetDlgCtrlID(hwnd)) : nullptr;
    // The lookup goes by id, so the handle is compared as well. It differs while the window is
    // being created, and for a second control with the same id; both get the default handling.
    if (c == nullptr || c->hwnd != hwnd) return DefWindowProcA(hwnd, message, wparam, lparam);
    return owner->ControlMessage(*c, message, wparam, lparam);
}

// Answers from the control's record. Most cases do not look at the kind, so a message meant for
// another kind still reads or changes the record; messages not listed go on to ListMessage.
LRESULT Dialog::ControlMessage(Control& c, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_SETTEXT: {
            std::string text = lparam != 0 ? reinterpret_cast<const char*>(lparam) : "";
            LRESULT r =
                DefWindowProcA(c.hwnd, message, wparam, reinterpret_cast<LPARAM>(text.c_str()));
            if (c.kind == ControlKind::kEdit) {
                c.modified = false;
                // Sent for text set by the program as well as by Type. A handler that sets the
                // text of this same edit comes back here, so it must stop the repetition itself.
                Notify(c, EN_CHANGE);  // as the target's edit control does
            }
            return r;
        }
        case BM_GETCHECK:
            return c.checked ? BST_CHECKED : BST_UNCHECKED;
        case BM_SETCHECK:
            // There are two states only: BST_INDETERMINATE leaves the control unchecked.
            c.checked = wparam == BST_CHECKED;
            return 0;
        case BM_SETIMAGE:
        case STM_SETICON: {
            // The two messages carry the icon in different places: BM_SETIMAGE has the image type
            // in wParam and the handle in lParam, STM_SETICON has the handle in wParam. Both
            // return the former icon to the caller.
            if (message == BM_SETIMAGE && wparam != IMAGE_ICON) return 0;
            const HICON old = c.icon;
            c.icon = static_cast<HICON>(message == BM_SETIMAGE ? lparam : wparam);
            return static_cast<LRESULT>(old);
        }
        case BM_GETIMAGE:
            return wparam == IMAGE_ICON ? static_cast<LRESULT>(c.icon) : 0;
        case STM_GETICON:
            return static_cast<LRESULT>(c.icon);
        case EM_GETMODIFY:
            return c.modified ? TRUE : FALSE;
        case EM_SETMODIFY:
            c.modified = wparam != 0;
            return 0;
        case EM_LIMITTEXT:
            // Zero means no limit. Only Type applies it; text set by the program is not cut.
            c.limit = static_cast<int>(wparam);
            return 0;
        case EM_SETREADONLY:
            // Keeps Type out, while SetDlgItemText still changes the text.
            c.read_only = wparam != 0;
            return TRUE;
        case WM_SETFONT:
            c.font = static_cast<HFONT>(wparam);
            if (lparam != 0) InvalidateRect(c.hwnd, nullptr, TRUE);
            return 0;
        case WM_GETFONT:
            return static_cast<LRESULT>(c.font != 0 ? c.font : mirel::desktop::DialogFont());
        case WM_NCHITTEST:
            if (LetsMouseThrough(c.kind)) return HTTRANSPARENT;
            return DefWindowProcA(c.hwnd, message, wparam, lparam);
        case WM_PAINT: {
            if (c.kind != ControlKind::kStatic)
                return DefWindowProcA(c.hwnd, message, wparam, lparam);
            // A static asks its dialog for its colours as it paints.
            PAINTSTRUCT paint{};
            const HDC dc = BeginPaint(c.hwnd, &paint);
            // Must come between BeginPaint and EndPaint, while the device context is valid. The
            // reply is not used, so a handler has its effect through what it sets on the context.
            SendMessageA(m_hWnd, WM_CTLCOLORSTATIC, static_cast<WPARAM>(dc),
                         static_cast<LPARAM>(c.hwnd));
            EndPaint(c.hwnd, &paint);
            return 0;
        }
        case TBM_GETPOS:
            return c.position;
        case TBM_SETPOS:
            c.position = std::clamp(static_cast<int>(lparam), c.range_min, c.range_max);
            return 0;
        case TBM_SETRANGE:
            // The low word is the minimum and the high word the maximum: 0x00640000 gives 0 to
            // 100, and a position of 120 is then drawn back to 100. The minimum must not exceed
            // the maximum, as std::clamp requires.
            c.range_min = LOWORD(static_cast<uintptr_t>(lparam));
            c.range_max = HIWORD(static_cast<uintptr_t>(lparam));
            c.position = std::clamp(c.position, c.range_min, c.range_max);
            return 0;
        default:
            return ListMessage(c, message, wparam, lparam);
    }
}

// The item messages of list and combo boxes.
LRESULT Dialog::ListMessage(Control& c, UINT message, WPARAM wparam, LPARAM lparam) {
    auto add = [&](const char* text) {
        c.items.emplace_back(text != nullptr ? text : "");
        return static_cast<LRESULT>(c.items.size() - 1);
    };
    // Selects without notifying, unlike Select. An index of -1 arrives as a huge unsigned number
    // and turns back into -1 through the signed cast; like 3 in a list of three items, it clears
    // the selection and returns CB_ERR. A combo box also shows the chosen item as its text.
    auto set_sel = [&](WPARAM index) {
        int i = static_cast<int>(static_cast<intptr_t>(index));
        c.selection = i >= 0 && i < static_cast<int>(c.items.size()) ? i : -1;
        if (c.kind == ControlKind::kComboBox) {
            DefWindowProcA(
                c.hwnd, WM_SETTEXT, 0,
                reinterpret_cast<LPARAM>(c.selection >= 0 ? c.items[c.selection].c_str() : ""));
        }
        return c.selection >= 0 ? static_cast<LRESULT>(c.selection) : CB_ERR;
    };
    switch (message) {
        case CB_ADDSTRING:
        case LB_ADDSTRING:
            return add(reinterpret_cast<const char*>(lparam));
        case LB_INSERTSTRING: {
            const auto at = static_cast<intptr_t>(wparam);
            // -1 means append, and so does an index equal to the item count; anything beyond is
            // refused.
            if (at < -1 || at > static_cast<intptr_t>(c.items.size())) return LB_ERR;
            if (at == -1) return add(reinterpret_cast<const char*>(lparam));
            const char* text = reinterpret_cast<const char*>(lparam);
            c.items.insert(c.items.begin() + at, text != nullptr ? text : "");
            // Keeps the same item selected: with item 2 selected, an insertion at 1 makes it item
            // 3. No selection, -1, stays as it is because the index is at least 0 here.
            if (c.selection >= at) ++c.selection;
            return at;
        }
        case LB_DELETESTRING: {
            const auto at = static_cast<intptr_t>(wparam);
            if (at < 0 || at >= static_cast<intptr_t>(c.items.size())) return LB_ERR;
            c.items.erase(c.items.begin() + at);
            // Deleting the selected item clears the selection, and the next test then leaves -1
            // alone. With item 3 selected, deleting item 1 makes it item 2.
            if (c.selection == at) c.selection = -1;
            if (c.selection > at) --c.selection;
            return static_cast<LRESULT>(c.items.size());
        }
        case LB_GETTEXT:
        case LB_GETTEXTLEN: {
            const auto at = static_cast<intptr_t>(wparam);
            if (at < 0 || at >= static_cast<intptr_t>(c.items.size())) return LB_ERR;
            const std::string& text = c.items[at];
            // The caller's buffer must hold the text and its terminating zero, one byte more than
            // LB_GETTEXTLEN reports.
            if (message == LB_GETTEXT && lparam != 0)
                std::memcpy(reinterpret_cast<char*>(lparam), text.c_str(), text.size() + 1);
            return static_cast<LRESULT>(text.size());
        }
        case LB_DIR: {
            std::vector<std::string> entries;
            if (!ListFolder(reinterpret_cast<const char*>(lparam), wparam, &entries) ||
                entries.empty())
                return LB_ERR;
            for (const std::string& entry : entries) c.items.push_back(entry);
            // Entries are added after those already there, and the answer is the index of the last
            // one. When nothing matches, LB_ERR is returned and the list is unchanged.
            return static_cast<LRESULT>(c.items.size() - 1);
        }
        case LB_SETHORIZONTALEXTENT:
            c.extent = static_cast<int>(wparam);
            return 0;
        case LB_GETHORIZONTALEXTENT:
            return c.extent;
        case CB_GETCOUNT:
        case LB_GETCOUNT:
            return static_cast<LRESULT>(c.items.size());
        case CB_GETCURSEL:
        case LB_GETCURSEL:
            // No selection is stored as -1, which is also the value of CB_ERR and LB_ERR, so it
            // can be returned as it is.
            return c.selection;
        case CB_SETCURSEL:
        case LB_SETCURSEL:
            return set_sel(wparam);
        case CB_RESETCONTENT:
        case LB_RESETCONTENT:
            c.items.clear();
            c.selection = -1;
            return 0;
        default:
            return DefWindowProcA(c.hwnd, message, wparam, lparam);
    }
}

// Property page.

void PropertyPage::SetModified(bool modified) {
    // Set before the message goes out, because the sheet answers it by asking its pages for this
    // flag. Without a window only the flag is kept.
    m_modified = modified;
    const HWND sheet = m_hWnd != 0 ? ::GetParent(m_hWnd) : 0;
    if (sheet != 0) SendMessageA(sheet, modified ? PSM_CHANGED : PSM_UNCHANGED, m_hWnd, 0);
}

// Property sheet.

PropertySheet::PropertySheet(const char* caption)
    : Dialog(DialogTemplate{caption,
                            {{kSheetTabId, ControlKind::kTab, ""},
                             {IDOK, ControlKind::kPushButton, "OK"},
                             {IDCANCEL, ControlKind::kPushButton, "Cancel"},
                             {ID_APPLY_NOW, ControlKind::kPushButton, "&Apply"}}}) {}

// Before the sheet has a window the page is only listed, and OnInitDialog builds it later;
// afterwards it is built at once. The sheet keeps the pointer, so the page must live for as long
// as it is listed.
void PropertySheet::AddPage(PropertyPage* page) {
    m_pages.push_back(page);
    if (m_hWnd == 0) return;
    page->CreateWindows(m_hWnd, true);
    SendMessageA(page->GetSafeHwnd(), WM_INITDIALOG, 0, 0);
    SendDlgItemMessage(kSheetTabId, CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(page->Template().caption));
    if (m_active < 0) SetActivePage(0);
}

void PropertySheet::RemovePage(PropertyPage* page) {
    auto it = std::find(m_pages.begin(), m_pages.end(), page);
    if (it == m_pages.end()) return;
    const int index = static_cast<int>(it - m_pages.begin());
    m_pages.erase(it);
    if (m_hWnd == 0) return;
    page->DestroyWindow();
    SendDlgItemMessage(kSheetTabId, CB_RESETCONTENT, 0, 0);
    for (PropertyPage* p : m_pages) {
        SendDlgItemMessage(kSheetTabId, CB_ADDSTRING, 0,
                           reinterpret_cast<LPARAM>(p->Template().caption));
    }
    if (index == m_active || m_active >= static_cast<int>(m_pages.size())) {
        // When the active page itself was removed its window is gone, so SetActivePage must find
        // no old page to question or hide. If no page is left it returns FALSE and the index stays
        // -1.
        m_active = -1;
        SetActivePage(0);
    } else if (index < m_active) {
        // The active page has moved one place down: with three pages, page 1 active and page 0
        // removed, it is now page 0. Only the tab needs telling, as the page itself stays active.
        --m_active;
        SendDlgItemMessage(kSheetTabId, CB_SETCURSEL, static_cast<WPARAM>(m_active), 0);
    }
}

bool PropertySheet::HasPage(const PropertyPage* page) const {
    return std::find(m_pages.begin(), m_pages.end(), page) != m_pages.end();
}

PropertyPage* PropertySheet::GetPage(int index) const {
    return index >= 0 && index < static_cast<int>(m_pages.size()) ? m_pages[index] : nullptr;
}

PropertyPage* PropertySheet::GetActivePage() const {
    return m_active >= 0 && m_active < static_cast<int>(m_pages.size()) ? m_pages[m_active]
                                                                        : nullptr;
}

// Pages need the sheet's window as their parent, so they are built here and not when they are
// added. They are created without WS_VISIBLE and stay hidden until SetActivePage shows one.
BOOL PropertySheet::OnInitDialog() {
    for (PropertyPage* page : m_pages) {
        page->CreateWindows(m_hWnd, true);
        SendMessageA(page->GetSafeHwnd(), WM_INITDIALOG, 0, 0);
        SendDlgItemMessage(kSheetTabId, CB_ADDSTRING, 0,
                           reinterpret_cast<LPARAM>(page->Template().caption));
    }
    // The index may be left from an earlier run of the same sheet; without the reset that page
    // would be asked to give way.
    m_active = -1;
    SetActivePage(0);
    return TRUE;
}

// Fails, with nothing changed, when the index is out of range or the old page refuses in
// OnKillActive. Choosing the active page again skips that question but still calls OnSetActive.
BOOL PropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= static_cast<int>(m_pages.size())) return FALSE;
    PropertyPage* old = GetActivePage();
    if (old != nullptr && index != m_active) {
        if (!old->OnKillActive()) return FALSE;
        ShowWindow(old->GetSafeHwnd(), SW_HIDE);
    }
    m_active = index;
    SendDlgItemMessage(kSheetTabId, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    // Called before the page is shown, so it can still adjust its controls out of sight.
    m_pages[index]->OnSetActive();
    ShowWindow(m_pages[index]->GetSafeHwnd(), SW_SHOW);
    return TRUE;
}

// Asks the pages in order and stops at the first refusal, trying to bring that page to the front.
// If page 1 of three refuses, page 0 has already been applied and has lost its modified flag,
// while page 2 has not been asked.
bool PropertySheet::Apply() {
    for (size_t i = 0; i < m_pages.size(); ++i) {
        if (!m_pages[i]->OnApply()) {
            SetActivePage(static_cast<int>(i));
            return false;
        }
        m_pages[i]->m_modified = false;
    }
    return true;
}

void PropertySheet::UpdateApplyButton() {
    if (m_hWnd == 0) return;
    bool pending = false;
    for (PropertyPage* page : m_pages) pending = pending || page->IsModified();
    EnableWindow(GetDlgItem(ID_APPLY_NOW), pending ? TRUE : FALSE);
}

LRESULT PropertySheet::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == PSM_CHANGED || message == PSM_UNCHANGED) {
        // Asks all the pages again instead of following the message: one page reporting no changes
        // must not disable Apply while another still has some.
        UpdateApplyButton();
        return 0;
    }
    return Dialog::WindowProc(message, wparam, lparam);
}

BOOL PropertySheet::OnCommand(WORD id, WORD code, HWND control) {
    if (id == kSheetTabId && code == CBN_SELCHANGE) {
        Control* tab = Item(kSheetTabId);
        int wanted = tab != nullptr ? tab->selection : 0;
        // The tab's selection has already moved when the notification arrives, so it is put back
        // on the page that stayed active when the switch fails.
        if (!SetActivePage(wanted) && tab != nullptr) tab->selection = m_active;
        return TRUE;
    }
    if (code == BN_CLICKED && id == IDOK) {
        // The sheet stays open when a page refuses.
        if (Apply()) EndDialog(IDOK);
        return TRUE;
    }
    if (code == BN_CLICKED && id == ID_APPLY_NOW) {
        Apply();
        return TRUE;
    }
    return Dialog::OnCommand(id, code, control);
}

std::string PropertySheet::Render() const {
    // Replaces the leading "dialog " with "sheet "; the page's own header gets "  page " in the
    // same way.
    std::string out = "sheet " + Dialog::Render().substr(7);
    PropertyPage* page = GetActivePage();
    if (page != nullptr) {
        std::string body = page->Render();
        out += "  page " + body.substr(7);
        // The page's controls one step further in.
        size_t first = out.size() - body.size() + 7;
        // The search starts where the page's text begins. If 100 characters came before it and the
        // body has 57, 50 were added, and 150 - 57 + 7 gives 100 again. The final line feed is
        // passed over, so no stray blanks end the text.
        for (size_t at = out.find('\n', first); at != std::string::npos && at + 1 < out.size();
             at = out.find('\n', at + 1)) {
            out.insert(at + 1, "  ");
        }
    }
    return out;
}
