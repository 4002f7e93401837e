// The shell's verbs and the help viewer, as the programs call them.
//
// There is no file manager, browser or help viewer on this desktop:
// ShellExecuteA with the verbs "explore" and "open", and WinHelpA, record
// what they were asked to open, one line each ("explore <folder>",
// "open <target>", "help <file> contents"), in the program's own process.
// People and tools read the lines through the desktop's inspection request
// "shell" on any window of the program. Nor is there a taskbar.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop/window_types.h"

constexpr UINT HELP_CONTENTS = 0x0003;
// ShellExecuteA's failures (a result of 32 or less).
constexpr intptr_t SE_ERR_FNF = 2;
constexpr intptr_t SE_ERR_NOASSOC = 31;

// "explore" of an existing folder is recorded and succeeds (a result above
// 32); a folder that is not there gives SE_ERR_FNF. "open" of an address
// with a scheme ("http://...", "mailto:...") or of an existing file or
// folder is recorded and succeeds; anything else gives SE_ERR_FNF. Another
// verb gives SE_ERR_NOASSOC. A failure records nothing.
intptr_t ShellExecuteA(HWND hwnd, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                       int show);
// HELP_CONTENTS is recorded; FALSE without a file or for another command.
BOOL WinHelpA(HWND hwnd, LPCSTR help_file, UINT command, uintptr_t data);

// The taskbar's place (ABM_GETTASKBARPOS): there is no taskbar, so FALSE.
struct APPBARDATA {
    DWORD cbSize;
    HWND hWnd;
    UINT uCallbackMessage;
    UINT uEdge;
    RECT rc;
    LPARAM lParam;
};
constexpr DWORD ABM_GETTASKBARPOS = 0x00000005;
constexpr UINT ABE_LEFT = 0;
constexpr UINT ABE_TOP = 1;
constexpr UINT ABE_RIGHT = 2;
constexpr UINT ABE_BOTTOM = 3;
uintptr_t SHAppBarMessage(DWORD message, APPBARDATA* data);

namespace mirel::desktop {

// What the process asked the shell and the help viewer to open, oldest
// first (the last kMaxShellRequests).
constexpr size_t kMaxShellRequests = 100;
std::vector<std::string> ShellRequests();
// One line per request, or "no requests".
std::string RenderShellRequests();

}  // namespace mirel::desktop
