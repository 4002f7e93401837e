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
#include "platform/win32/file_system.h"
#include "platform/win32/registry.h"

extern char** environ;

namespace {

std::atomic<COLORREF> g_link{RGB_W(0, 0, 255)};
std::atomic<COLORREF> g_active{RGB_W(0, 128, 128)};
std::atomic<COLORREF> g_visited{RGB_W(128, 0, 128)};
std::atomic<COLORREF> g_hover{RGB_W(255, 0, 0)};
std::atomic<uintptr_t> g_cursor{0};

constexpr uintptr_t kHelpHandCursor = 106;
// The command line's room, as the system builds it.
constexpr size_t kCommandRoom = 2 * 260;

uintptr_t LoadDefaultCursor() {
    char folder[261] = "";
    GetWindowsDirectoryA(folder, sizeof folder);
    const std::string help = std::string(folder) + "\\winhlp32.exe";
    const DWORD attributes = GetFileAttributesA(help.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES ? kHelpHandCursor : 0;
}

// Starts argv[0] found on PATH; 33 when started, else the system's result
// for the reason.
int Start(const std::vector<std::string>& args, pid_t* pid) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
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

// The shell's "open": xdg-open with the target, waited for; its exit codes
// as the shell's results.
int ShellOpen(const std::string& target) {
    pid_t pid = 0;
    const int started = Start({"xdg-open", target}, &pid);
    if (started <= 32) return started;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 0;
    switch (WEXITSTATUS(status)) {
        case 0:
            return 42;
        case 2:
            return 2;
        case 3:
            return 31;
        default:
            return 27;
    }
}

std::string DefaultValue(const std::string& key_path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key_path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    char value[261] = "";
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

CHyperlink::~CHyperlink() = default;

void CHyperlink::SetColours(COLORREF link, COLORREF active, COLORREF visited, COLORREF hover) {
    g_link = link;
    g_active = active;
    g_visited = visited;
    g_hover = hover == static_cast<COLORREF>(-1) ? kSystemHighlight : hover;
}

void CHyperlink::SetColours(const HyperlinkColours& colours) {
    SetColours(colours.link, colours.active, colours.visited, colours.hover);
}

HyperlinkColours CHyperlink::GetColours() {
    return {g_link.load(), g_active.load(), g_visited.load(), g_hover.load()};
}

void CHyperlink::SetHandCursor(uintptr_t cursor) {
    g_cursor = cursor != 0 ? cursor : LoadDefaultCursor();
}

uintptr_t CHyperlink::GetHandCursor() {
    return g_cursor.load();
}

BOOL CHyperlink::Attach(Dialog* dialog, int id) {
    if (dialog == nullptr || dialog->Item(id) == nullptr) return FALSE;
    m_pDialog = dialog;
    m_Id = id;
    const std::string text = dialog->GetDlgItemText(id);
    if (m_Target.empty()) m_Target = text;
    if (text.empty()) dialog->SetDlgItemText(id, m_Target.c_str());
    return TRUE;
}

void CHyperlink::SetTarget(const std::string& target) {
    m_Target = target;
}

BOOL CHyperlink::ChangeStyle(DWORD remove, DWORD add, BOOL) {
    if ((remove & add) != 0) return FALSE;
    m_Style = (m_Style & ~remove) | add;
    return TRUE;
}

COLORREF CHyperlink::TextColour() const {
    if (m_Hover && (m_Style & HLINK_HOTTRACK)) return g_hover.load();
    if (m_Active && !(m_Style & HLINK_NOCOLOURFOCUS)) return g_active.load();
    return m_Visited ? g_visited.load() : g_link.load();
}

void CHyperlink::OnMouseMove(bool inside) {
    m_Hover = inside;
}

void CHyperlink::OnLButtonDown() {
    if (m_Style & HLINK_DOWNCLICK) FollowLink();
    m_Active = true;
}

void CHyperlink::OnLButtonUp() {
    if (m_Active && !(m_Style & HLINK_DOWNCLICK)) FollowLink();
}

void CHyperlink::OnSetFocus() {
    m_Active = true;
}

void CHyperlink::OnKillFocus() {
    m_Active = false;
    m_Hover = false;
}

void CHyperlink::OnSpaceKey() {
    FollowLink();
}

void CHyperlink::FollowLink() {
    const int result = OpenTarget(m_Target, SW_SHOW);
    if (result <= 32) {
        ReportOpenError(result);
        return;
    }
    m_Visited = true;
}

int CHyperlink::OpenTarget(const std::string& target, int) {
    const int result = ShellOpen(target);
    if (result > 32) return result;
    const std::string file_class = DefaultValue(".htm");
    if (file_class.empty()) return result;
    std::string command = DefaultValue(file_class + "\\shell\\open\\command");
    if (command.empty()) return result;
    size_t cut = command.find("\"%1\"");
    if (cut == std::string::npos) cut = command.find("%1");
    if (cut != std::string::npos) command.resize(cut);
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
            std::snprintf(text, sizeof text, "Unknown Error (%d) occurred.", result);
            return text;
        }
    }
}

void CHyperlink::ReportOpenError(int result) {
    // The beep has no sound here; the box says it.
    const std::string text = "Can't open link:\n\n" + ErrorText(result);
    MessageBoxA(0, text.c_str(), nullptr, MB_ICONWARNING);
}
