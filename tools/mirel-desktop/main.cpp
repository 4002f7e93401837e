// mirel-desktop: lists the windows of the desktop and works the dialogs of a
// running program (see README.md beside this file).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/start_checks.h"
#include "platform/desktop/window.h"

namespace {

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: mirel-desktop list\n"
                 "       mirel-desktop show <window>\n"
                 "       mirel-desktop click <window> <control id>\n"
                 "       mirel-desktop type <window> <control id> <text>\n"
                 "       mirel-desktop select <window> <control id> <index>\n"
                 "       mirel-desktop answer <window> <button | path | cancel>\n"
                 "       mirel-desktop key <window> <keys> [<control id>]\n"
                 "       mirel-desktop mouse <window> move|down|up|click <control id> | away\n"
                 "<keys>: ctrl, shift, alt and one key joined by '+' (ctrl+shift+u, f1)\n"
                 "<window>: a handle (0x0001000A or decimal) or a window title\n");
    return out == stdout ? 0 : 2;
}

// A usage error: what was wrong, then the usage; 2.
int Wrong(const std::string& why) {
    std::fprintf(stderr, "mirel-desktop: %s\n", why.c_str());
    return Usage();
}

// The words a command takes after its name, or nullptr for no such command.
const char* WordsOf(const std::string& verb) {
    // The verbs and the words shown when the argument count is wrong. A verb with no row here is
    // refused as unknown; the counts themselves are set apart in main, so a new command needs
    // both, and a line in the usage text.
    static const struct {
        const char* verb;
        const char* words;
    } kCommands[] = {{"list", "nothing more"},
                     {"show", "<window>"},
                     {"click", "<window> <control id>"},
                     {"type", "<window> <control id> <text>"},
                     {"select", "<window> <control id> <index>"},
                     {"answer", "<window> <button | path | cancel>"},
                     {"key", "<window> <keys> [<control id>]"},
                     {"mouse", "<window> move|down|up|click <control id> | away"}};
    for (const auto& c : kCommands)
        if (verb == c.verb) return c.words;
    return nullptr;
}

// Called by EnumWindows for each window; TRUE keeps the enumeration going. The handle is printed
// in a form that FindTarget reads back.
BOOL PrintWindow(HWND hwnd, LPARAM) {
    char cls[256];
    GetClassNameA(hwnd, cls, sizeof(cls));
    std::printf("0x%08X %s \"%s\" %s\n", hwnd, cls, GetWindowTextString(hwnd).c_str(),
                IsWindowVisible(hwnd) ? "visible" : "hidden");
    return TRUE;
}

// Base 0 takes hex with 0x, decimal, and octal after a leading 0. A number counts as a handle only
// if the whole text parses and such a window exists; otherwise it is looked up as a title, so a
// window titled "2024" can still be found. 0 means no window.
HWND FindTarget(const char* target) {
    char* end = nullptr;
    unsigned long v = std::strtoul(target, &end, 0);
    if (end != target && *end == '\0' && IsWindow(static_cast<HWND>(v)))
        return static_cast<HWND>(v);
    return FindWindowA(nullptr, target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    if (argc < 2) return Wrong("no command");
    std::string verb = argv[1];
    const char* words = WordsOf(verb);
    if (words == nullptr)
        return Wrong((verb[0] == '-' ? "unknown option " : "unknown command ") + verb);
    // Counts include the program name: "click Demo 101" has argc 4. The last case, 5, covers type,
    // select, key and mouse.
    size_t need = verb == "list"                        ? 2
                  : verb == "show"                      ? 3
                  : verb == "click" || verb == "answer" ? 4
                                                        : 5;
    // The control id of key may be left out, and "mouse Demo away" has none.
    if ((verb == "key" || verb == "mouse") && argc == 4) need = 4;
    if (static_cast<size_t>(argc) != need) return Wrong(verb + " takes " + words);
    // The desktop lives in the pipe folder.
    if (const std::string folder = mirel::PipeFolderProblem(); !folder.empty()) {
        std::fprintf(stderr, "mirel-desktop: %s\n", folder.c_str());
        return 1;
    }
    // Handled before the window lookup, since list has no argv[2].
    if (verb == "list") {
        EnumWindows(PrintWindow, 0);
        return 0;
    }
    HWND hwnd = FindTarget(argv[2]);
    if (hwnd == 0) {
        std::fprintf(stderr, "mirel-desktop: no window \"%s\"\n", argv[2]);
        return 1;
    }
    // The window picks the receiver and is left out of the request: "click Demo 101" sends "click
    // 101". Text with spaces must come as one quoted argument to pass the count above.
    std::string request = verb;
    for (int i = 3; i < argc; ++i) request += std::string(" ") + argv[i];
    std::string answer;
    if (!mirel::desktop::Inspect(hwnd, request, &answer)) {
        std::fprintf(stderr, "mirel-desktop: window 0x%08X does not answer\n", hwnd);
        return 1;
    }
    // An empty answer is turned into an error before the prefix test, so it too goes to stderr
    // with exit code 1.
    if (answer.empty()) answer = "error: not a dialog\n";
    // Searching back from position 0 matches only at the start; "error:" further on in an answer
    // is no failure.
    bool failed = answer.rfind("error:", 0) == 0;
    std::fputs(answer.c_str(), failed ? stderr : stdout);
    return failed ? 1 : 0;
}
