/*
 * Turns a dialog's static control into a link and opens its target. After Attach, WindowProc sees
 * the control's messages first; mouse, key and focus messages set the hover and active flags, and
 * a successful opening sets the visited one. TextColour picks a colour from these flags whenever
 * the control asks how to paint. Clicks and the space bar lead to FollowLink, which opens through
 * OpenTarget and, as a fallback, Start; results follow ShellExecute, where above 32 means success.
 * Colours and cursor are shared by all links, while font, tooltip, style and target belong to one.
 */
#include "common/hyperlink.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/shell.h"
#include "platform/win32/file_system.h"
#include "platform/win32/registry.h"

extern char** environ;

namespace {

// Each value is atomic by itself, but SetColours stores the four one after another, so a reader on
// another thread can briefly see old and new colours mixed.
std::atomic<COLORREF> g_link{RGB_W(0, 0, 255)};
std::atomic<COLORREF> g_active{RGB_W(0, 128, 128)};
std::atomic<COLORREF> g_visited{RGB_W(128, 0, 128)};
std::atomic<COLORREF> g_hover{RGB_W(255, 0, 0)};
std::atomic<HCURSOR> g_cursor{0};

constexpr HCURSOR kHelpHandCursor = 106;
// The command line's room, as the system builds it.
constexpr size_t kCommandRoom = 2 * 260;

// Gives 0 when the help program is not in the Windows folder; WM_SETCURSOR then falls through to
// the control's own handling.
HCURSOR LoadDefaultCursor() {
    char folder[261] = "";
    GetWindowsDirectoryA(folder, sizeof folder);
    const std::string help = std::string(folder) + "\\winhlp32.exe";
    const DWORD attributes = GetFileAttributesA(help.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES ? kHelpHandCursor : 0;
}

// Starts argv[0] found on PATH; 33 when started, else the system's result
// for the reason.
int Start(const std::vector<std::string>& args, pid_t* pid) {
    // The pointers borrow the strings of args, which outlive the spawn call. args must hold at
    // least the program's name, which OpenTarget checks before calling.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp returns the error number instead of setting errno. Each number is mapped to a
    // result ErrorText has words for: ENOENT becomes 2, "The specified file was not found.", and
    // an unlisted number becomes 0.
    const int error = posix_spawnp(pid, argv[0], nullptr, nullptr, argv.data(), environ);
    switch (error) {
        case 0:
            return 33;
        case ENOENT:
            return 2;
        case EACCES:
            return 5;
        case ENOMEM:
            return 8;
        case ENOEXEC:
            return 11;
        default:
            return 0;
    }
}

// Reads a key's unnamed value. A missing key, a missing value, a type that is not a string or a
// value too long for the buffer all come back as an empty string, so callers need only one test.
// Variables in a REG_EXPAND_SZ value are not expanded.
std::string DefaultValue(const std::string& key_path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key_path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    char value[261] = "";
    // One byte of the zeroed buffer is held back as a terminator, and strnlen below also copes
    // with stored data that lacks one.
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    const LONG_W r =
        RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";
    return std::string(value, strnlen(value, size));
}

// The words of a command line, quotes grouping.
std::vector<std::string> SplitCommand(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    // Tells an empty quoted word, which becomes an empty argument, from a mere run of blanks,
    // which yields nothing. Quotes may also start or end inside a word: a "b c"d gives the two
    // words a and b cd.
    bool any = false;
    for (char c : command) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

}  // namespace

CHyperlink::CHyperlink() {
    if (g_cursor.load() == 0) g_cursor = LoadDefaultCursor();
}

CHyperlink::~CHyperlink() {
    // Done here and not left to a base destructor, because once this destructor has finished,
    // virtual calls no longer reach this class's overrides.
    UnsubclassWindow();
    if (m_LinkFont != 0) DeleteObject(m_LinkFont);
}

void CHyperlink::SetColours(COLORREF link, COLORREF active, COLORREF visited, COLORREF hover) {
    g_link = link;
    g_active = active;
    g_visited = visited;
    // The system colour is looked up once, at this call, so a later change of it is not followed.
    // Links already on screen take the new colours at their next paint.
    g_hover = hover == static_cast<COLORREF>(-1) ? GetSysColor(COLOR_HIGHLIGHT) : hover;
}

void CHyperlink::SetColours(const HyperlinkColours& colours) {
    SetColours(colours.link, colours.active, colours.visited, colours.hover);
}

HyperlinkColours CHyperlink::GetColours() {
    return {g_link.load(), g_active.load(), g_visited.load(), g_hover.load()};
}

void CHyperlink::SetHandCursor(HCURSOR cursor) {
    g_cursor = cursor != 0 ? cursor : LoadDefaultCursor();
}

HCURSOR CHyperlink::GetHandCursor() {
    return g_cursor.load();
}

BOOL CHyperlink::Attach(Dialog* dialog, int id) {
    const HWND hwnd = dialog != nullptr ? dialog->GetDlgItem(id) : 0;
    if (!SubclassWindow(hwnd)) return FALSE;
    const std::string text = GetWindowTextString(hwnd);
    if (m_Target.empty()) m_Target = text;
    if (text.empty()) SetWindowTextA(hwnd, m_Target.c_str());
    // Default asks the control itself for its font. SetLinkFont must come after this, since it
    // replaces that font with the link's own copy.
    const auto font = static_cast<HFONT>(Default(WM_GETFONT, 0, 0));
    if (font == 0) m_Style &= ~HLINK_AUTOSIZE;
    SetLinkFont(font);
    PositionWindow();
    if ((m_Style & HLINK_NOHANDCURSOR) == 0 && g_cursor.load() == 0) g_cursor = LoadDefaultCursor();
    // A tooltip that cannot be created does not fail Attach; the link works without it.
    if (m_ToolTip.Create(hwnd)) m_ToolTip.AddTool(hwnd, m_Target.c_str());
    return TRUE;
}

// Before Attach this only stores the target, which Attach then keeps instead of taking the
// control's text. The displayed text is not changed in either case.
void CHyperlink::SetTarget(const std::string& target) {
    m_Target = target;
    if (m_hWnd == 0) return;
    ShowWindow(m_hWnd, SW_HIDE);
    PositionWindow();
    m_ToolTip.UpdateTipText(m_Target.c_str(), m_hWnd);
    ShowWindow(m_hWnd, SW_SHOW);
}

BOOL CHyperlink::ChangeStyle(DWORD remove, DWORD add, BOOL redraw) {
    if ((remove & add) != 0) return FALSE;
    const DWORD before = m_Style;
    // The default style 0x15 with remove 0x10 and add 0x02 becomes 0x07. Since overlapping masks
    // were refused above, the order of removing and adding does not matter.
    m_Style = (m_Style & ~remove) | add;
    if (redraw && m_hWnd != 0) {
        // The exclusive or is nonzero only when the underline bit really flipped, so setting it
        // again does not rebuild the font.
        if (((before ^ m_Style) & HLINK_UNDERLINED) != 0) SetLinkFont(m_LinkFont);
        if ((add & HLINK_AUTOSIZE) != 0) PositionWindow();
        if ((remove & HLINK_HOTTRACK) != 0) Redraw();
    }
    return TRUE;
}

// The first match wins: hover, then active, then visited or plain. A visited link that has the
// focus therefore shows the active colour until the focus leaves.
COLORREF CHyperlink::TextColour() const {
    if (m_Hover && (m_Style & HLINK_HOTTRACK)) return g_hover.load();
    if (m_Active && !(m_Style & HLINK_NOCOLOURFOCUS)) return g_active.load();
    return m_Visited ? g_visited.load() : g_link.load();
}

void CHyperlink::SetLinkFont(HFONT font) {
    LOGFONTA described{};
    if (font == 0 || GetObjectA(font, sizeof described, &described) == 0) return;
    described.lfUnderline = (m_Style & HLINK_UNDERLINED) != 0 ? 1 : 0;
    // font may be m_LinkFont itself, as when ChangeStyle calls, so the old font is deleted only
    // after the new one is made and handed to the control. If creation fails, the old font stays
    // in use.
    const HFONT made = CreateFontIndirectA(&described);
    if (made == 0) return;
    // Sent through Default, because a WM_SETFONT that went through WindowProc would call this
    // method again.
    Default(WM_SETFONT, static_cast<WPARAM>(made), TRUE);
    if (m_LinkFont != 0) DeleteObject(m_LinkFont);
    m_LinkFont = made;
}

void CHyperlink::PositionWindow() {
    if (m_hWnd == 0 || (m_Style & HLINK_AUTOSIZE) == 0) return;
    RECT window;
    RECT client;
    const HWND parent = GetParent(m_hWnd);
    if (!GetWindowRect(m_hWnd, &window) || !GetClientRect(m_hWnd, &client)) return;
    POINT top_left{window.left, window.top};
    // SetWindowPos takes a child's position in its parent's client coordinates, while
    // GetWindowRect reports screen coordinates.
    if (parent != 0) ScreenToClient(parent, &top_left);
    const int width = window.right - window.left;
    const int height = window.bottom - window.top;
    // A client rectangle starts at 0, so its right and bottom are its size; what remains of the
    // window's size is the frame, which is added back around the text.
    const int border_x = width - client.right;
    const int border_y = height - client.bottom;
    const mirel::desktop::SIZE_W extent =
        mirel::desktop::TextExtent(GetWindowTextString(m_hWnd).c_str());
    const auto style = static_cast<DWORD>(GetWindowLongPtrA(m_hWnd, GWL_STYLE));
    const int new_width = extent.cx + border_x;
    const int new_height = extent.cy + border_y;
    int top = top_left.y;
    if ((style & SS_CENTERIMAGE) != 0) top += (height - new_height) / 2;
    int left = top_left.x;
    // Moves the left edge so the text stays where the control's alignment had put it. Shrinking
    // from 200 to 88 wide shifts it by 56 when centred and by 112 when right-aligned.
    if ((style & SS_CENTER) != 0) {
        left += (width - new_width) / 2;
    } else if ((style & SS_RIGHT) != 0) {
        left += width - new_width;
    }
    SetWindowPos(m_hWnd, 0, left, top, new_width, new_height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void CHyperlink::Redraw() {
    if (m_hWnd != 0) InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CHyperlink::RelayToTooltip(UINT message, WPARAM wparam, LPARAM lparam) {
    MSG msg{m_hWnd, message, wparam, lparam, 0, {0, 0}};
    GetCursorPos(&msg.pt);
    m_ToolTip.RelayEvent(&msg);
}

void CHyperlink::OnMouseMove(POINT point) {
    RECT client;
    GetClientRect(m_hWnd, &client);
    const bool inside = PtInRect(&client, point) != FALSE;
    if (!m_Hover && inside) {
        m_Hover = true;
        // With the capture, moves outside the window still arrive here; without it the link would
        // not learn that the mouse has left and would stay in its hover state.
        SetCapture(m_hWnd);
        Redraw();
    } else if (m_Hover && !inside) {
        m_Hover = false;
        ReleaseCapture();
        Redraw();
    }
}

void CHyperlink::OnLButtonDown() {
    if (m_Style & HLINK_GETFOCUS) SetFocus(m_hWnd);
    if (m_Style & HLINK_DOWNCLICK) FollowLink();
    m_Active = true;
}

void CHyperlink::OnLButtonUp() {
    // With HLINK_DOWNCLICK the press has already opened the target, so the release must not open
    // it a second time.
    if (m_Active && !(m_Style & HLINK_DOWNCLICK)) FollowLink();
}

LRESULT CHyperlink::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    // Relayed before the switch because several mouse cases return without reaching the end.
    if (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST)
        RelayToTooltip(message, wparam, lparam);
    switch (message) {
        case OCM_CTLCOLORSTATIC: {
            const auto dc = static_cast<HDC>(wparam);
            SetTextColor(dc, TextColour());
            SetBkMode(dc, TRANSPARENT);
            // The null brush leaves the background unpainted, which together with the transparent
            // text mode lets the dialog show through.
            return static_cast<LRESULT>(GetStockObject(NULL_BRUSH));
        }
        case WM_SETCURSOR:
            if (g_cursor.load() != 0) {
                SetCursor(g_cursor.load());
                return TRUE;
            }
            break;
        case WM_NCHITTEST:
            return HTCLIENT;
        case WM_MOUSEMOVE:
            // The signed macros matter: while the mouse is captured, a position left of or above
            // the window is negative.
            OnMouseMove(POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
            return 0;
        case WM_LBUTTONDOWN:
            OnLButtonDown();
            return 0;
        case WM_LBUTTONUP:
            OnLButtonUp();
            return 0;
        case WM_SETFOCUS:
            m_Active = true;
            Redraw();
            break;
        case WM_KILLFOCUS:
            m_Active = false;
            m_Hover = false;
            Redraw();
            break;
        case WM_KEYDOWN:
            if (wparam == VK_SPACE) {
                FollowLink();
                return 0;
            }
            break;
        case WM_SETTEXT: {
            ShowWindow(m_hWnd, SW_HIDE);
            const LRESULT result = Default(message, wparam, lparam);
            PositionWindow();
            ShowWindow(m_hWnd, SW_SHOW);
            return result;
        }
        case WM_SETFONT:
            // The message is not passed on, since SetLinkFont gives the control an underlined or
            // plain copy. The sender's font is only read and remains the sender's.
            SetLinkFont(static_cast<HFONT>(wparam));
            PositionWindow();
            return 0;
        default:
            break;
    }
    return Default(message, wparam, lparam);
}

void CHyperlink::FollowLink() {
    const int result = OpenTarget(m_Target, SW_SHOW);
    if (result <= 32) {
        MessageBeep(MB_ICONWARNING);
        ReportOpenError(result);
        return;
    }
    m_Visited = true;
    Redraw();
}

int CHyperlink::OpenTarget(const std::string& target, int show) {
    const auto result =
        static_cast<int>(ShellExecuteA(0, "open", target.c_str(), nullptr, nullptr, show));
    // Until a command is actually started, each way out returns the shell's own result, so the
    // user sees the first error and not one about the fallback.
    if (result > 32) return result;
    const std::string file_class = DefaultValue(".htm");
    if (file_class.empty()) return result;
    std::string command = DefaultValue(file_class + "\\shell\\open\\command");
    if (command.empty()) return result;
    // The quoted form is tried first so its opening quote is cut too. Cutting "/usr/bin/touch"
    // "%1" at %1 alone would leave a stray quote, which SplitCommand would turn into an extra
    // empty argument. Whatever follows the placeholder is dropped.
    size_t cut = command.find("\"%1\"");
    if (cut == std::string::npos) cut = command.find("%1");
    if (cut != std::string::npos) command.resize(cut);
    // A command cut to 17 characters leaves room for a target of 501: 17 + 1 + 501 + 1 is 520,
    // which still passes.
    if (command.size() + 1 + target.size() + 1 > kCommandRoom) return result;
    std::vector<std::string> args = SplitCommand(command);
    if (args.empty()) return result;
    args.push_back(target);
    pid_t pid = 0;
    return Start(args, &pid);
}

std::string CHyperlink::ErrorText(int result) {
    switch (result) {
        case 0:
            return "The operating system is out\nof memory or resources.";
        case 2:
            return "The specified file was not found.";
        case 3:
            return "The specified path was not found.";
        case 5:
            return "The operating system denied\naccess to the specified file.";
        case 8:
            return "There was not enough memory to complete the operation.";
        case 11:
            return "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
        case 26:
            return "A sharing violation occurred. ";
        case 27:
            return "The filename association is\nincomplete or invalid.";
        case 28:
            return "The DDE transaction could not\nbe completed because the request timed out.";
        case 29:
            return "The DDE transaction failed.";
        case 30:
            return "The DDE transaction could not\nbe completed because other DDE "
                   "transactions\nwere being processed.";
        case 31:
            return "There is no application associated\nwith the given filename extension.";
        case 32:
            return "The specified dynamic-link library was not found.";
        default: {
            char text[64];
            // The longest int has 11 characters, making a text of 37, well within the buffer.
            std::snprintf(text, sizeof text, "Unknown Error (%d) occurred.", result);
            return text;
        }
    }
}

void CHyperlink::ReportOpenError(int result) {
    const std::string text = "Can't open link:\n\n" + ErrorText(result);
    // With a null caption, MessageBoxA uses its default title, "Error".
    MessageBoxA(0, text.c_str(), nullptr, MB_ICONWARNING);
}
