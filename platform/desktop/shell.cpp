/*
 * Answers shell-open and help calls by adding a line of text to a process-wide queue; nothing is
 * launched. Both recording entry points check their arguments first and pass a finished line to
 * Record, so a refused call leaves no trace. Readers copy the queue under the same mutex and
 * format the copy with the lock released.
 */
#include "platform/desktop/shell.h"

#include <strings.h>

#include <cctype>
#include <deque>
#include <mutex>

#include "platform/win32/file_system.h"

namespace {

std::mutex g_mutex;
std::deque<std::string> g_requests;

// An address with a scheme: "http://...", "mailto:..." (a letter, then
// letters, digits, '+', '-' or '.', then ':' and more; one letter before the
// colon is a drive).
bool HasScheme(const char* target) {
    // The scan stops at the first character outside the set, which is where the colon must stand:
    // "mailto:x" stops at n = 6 and passes, "C:\x" stops at n = 1 and counts as a path.
    size_t n = 0;
    while (std::isalnum(static_cast<unsigned char>(target[n])) != 0 || target[n] == '+' ||
           target[n] == '-' || target[n] == '.')
        ++n;
    return n >= 2 && std::isalpha(static_cast<unsigned char>(target[0])) != 0 && target[n] == ':' &&
           target[n + 1] != '\0';
}

void Record(std::string line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_requests.push_back(std::move(line));
    while (g_requests.size() > mirel::desktop::kMaxShellRequests) g_requests.pop_front();
}

}  // namespace

intptr_t ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR, LPCSTR, int) {
    if (verb != nullptr && strcasecmp(verb, "open") == 0 && file != nullptr) {
        // The scheme is tested first, so an address is never looked up as a file.
        if (!HasScheme(file) && GetFileAttributesA(file) == INVALID_FILE_ATTRIBUTES)
            return SE_ERR_FNF;
        Record(std::string("open ") + file);
        return 42;
    }
    if (verb == nullptr || strcasecmp(verb, "explore") != 0 || file == nullptr) {
        return SE_ERR_NOASSOC;
    }
    const DWORD attributes = GetFileAttributesA(file);
    // The invalid value has every bit set, so the directory bit alone would let a missing path
    // through.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return SE_ERR_FNF;
    }
    Record(std::string("explore ") + file);
    return 42;
}

BOOL WinHelpA(HWND, LPCSTR help_file, UINT command, uintptr_t) {
    if (help_file == nullptr || command != HELP_CONTENTS) return FALSE;
    Record(std::string("help ") + help_file + " contents");
    return TRUE;
}

uintptr_t SHAppBarMessage(DWORD, APPBARDATA*) {
    return FALSE;
}

namespace mirel::desktop {

std::vector<std::string> ShellRequests() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::vector<std::string>(g_requests.begin(), g_requests.end());
}

std::string RenderShellRequests() {
    std::string out;
    for (const std::string& line : ShellRequests()) out += line + "\n";
    return out.empty() ? "no requests\n" : out;
}

}  // namespace mirel::desktop
