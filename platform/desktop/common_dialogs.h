// Message boxes, the file dialog and the folder picker.
//
// None of them draws anything: each is a request to the responder, which
// records text, caption, icon and buttons and gives the answer. Tests
// install a scripted responder (SetResponder). Without one, the request is
// shown on the desktop as a dialog of class "#32770" titled with its caption
// and waits, modal, until a person answers it with `mirel-desktop answer`
// (a button's name, or a path and OK, or cancel).
#pragma once

#include <functional>
#include <string>

#include "platform/desktop/window_types.h"

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_TYPEMASK = 0xF;
constexpr UINT MB_ICONMASK = 0xF0;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

namespace mirel::desktop {

struct BoxRequest {
    enum Kind { kMessageBox, kFileOpen, kFileSave, kFolder, kMenu } kind = kMessageBox;
    HWND owner = 0;
    std::string text;     // message, or the folder picker's status text
    std::string caption;  // caption, or the picker's title
    UINT icon = 0;        // MB_ICON... of a message box
    UINT buttons = 0;     // MB_OK... of a message box; BIF_... flags of the picker
    std::string path;     // initial folder or file name
    std::string filter;   // the file dialog's filter
};

struct BoxAnswer {
    int button = IDCANCEL;  // IDOK... ; IDOK or IDCANCEL for the file and folder dialogs
    std::string path;       // the chosen file or folder
};

using Responder = std::function<BoxAnswer(const BoxRequest&)>;
// Installs the responder of this process (empty: ask on the desktop).
void SetResponder(Responder responder);
// Hands a request to the responder, or shows it on the desktop and waits.
BoxAnswer Ask(const BoxRequest& request);

// The button names of a message box type, in order ("OK", "Cancel", "Yes",
// "No", "Abort", "Retry", "Ignore") and the id of a name (0 when unknown).
std::string ButtonNames(UINT type);
int ButtonId(const std::string& name);
// The icon's name: "error", "question", "warning", "information" or "".
std::string IconName(UINT type);

struct FolderRequest {
    HWND owner = 0;
    std::string title;
    std::string initial_folder;
    std::string status_text;
    UINT flags = 0;
};
// True with the chosen folder; false when cancelled.
bool BrowseFolder(const FolderRequest& request, std::string* chosen);
// The file dialog: true with the chosen file; false when cancelled.
bool ChooseFile(bool save, HWND owner, const std::string& title, const std::string& initial,
                const std::string& filter, std::string* chosen);

// Text extents: every character is kCharWidth wide and kCharHeight high.
constexpr int kCharWidth = 8;
constexpr int kCharHeight = 16;
struct SIZE_W {
    int cx;
    int cy;
};
SIZE_W TextExtent(const char* text);

// Answers mirel-desktop's requests on a dialog's thread: "show" (after the
// thread's pending paints), "click <id>", "type <id> <text>",
// "select <id> <index>", "answer <button name | path | menu item | cancel>",
// "key <keys> [<id>]" (keys typed at the dialog, with control id focused
// first: keyboard.h), "mouse move|down|up|click <id>" and "mouse away" (the
// cursor to the middle of a control, or of the dialog's margin for id 0, or
// off every window, and the left button there: mouse.h; answered with the
// cursor shown and the tips shown, tooltip.h), "minimize", "restore" and
// "contexthelp" (WM_SYSCOMMAND, as the caption's buttons send it), and on
// any window
// "tray" and
// "tray click <icon id> <mouse message>" (shell_tray.h) and "shell"
// (shell.h).
// Installed with the first dialog.
std::string DialogInspector(HWND hwnd, const std::string& request);

}  // namespace mirel::desktop
