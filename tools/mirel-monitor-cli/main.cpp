// mirel-monitor-cli: works a running MirelMonitor over the desktop, as a
// user would with the tray, its menu and the configuration (README.md).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/app_manager.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/window.h"
#include "platform/win32/bounded_read.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/pipe_path.h"
#include "tools/mirel-monitor-cli/cli_text.h"

namespace {

using mirel::monitor_cli::CommandWords;
using mirel::monitor_cli::ListItems;
using mirel::monitor_cli::ParseRendering;
using mirel::monitor_cli::PlainLabel;
using mirel::monitor_cli::RenderedControl;
using mirel::monitor_cli::ResolveControl;
using mirel::monitor_cli::SelectedItem;

// The monitor's hidden window and named mutex; the agent's hidden window.
const std::string kManagerTitle = MirelAppManager::AppName(APM_APP_ID_MONITOR);
const std::string kAgentTitle = MirelAppManager::AppName(APM_APP_ID_AGENT);
constexpr int kTabId = 0x3020;
constexpr int kOkId = 1;
constexpr int kApplyId = 0x3021;
constexpr unsigned kTrayId = 225;
constexpr unsigned kRightButtonUp = 0x0205;
// Waits for the monitor's answers: generous, it only turns a fault into a
// failure instead of a hang. It is the whole of one command's waits for the
// monitor, however many requests the command makes.
constexpr int kPatienceMs = 20000;

// The moment ms milliseconds from now, on the steady clock: a wait that
// looks at the desktop between its pauses ends then, however long each
// look takes on a loaded machine.
std::chrono::steady_clock::time_point After(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}
bool Before(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::steady_clock::now() < deadline;
}

// When the command's patience ends (set as it starts, see Run).
std::chrono::steady_clock::time_point g_deadline;

int Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: mirel-monitor-cli [--wait SECONDS] <command> [arguments]\n"
                 "       mirel-monitor-cli [--wait SECONDS] --file <command file>\n"
                 "--wait: looks for the monitor that long before giving up (for a script that\n"
                 "has just started it); without it, a monitor must be running already.\n"
                 "commands:\n"
                 "  tray                      the tray icon: image and tooltip\n"
                 "  menu [item]               opens the tray menu; takes the item (About,\n"
                 "                            Configure, Exit), else lists the items\n"
                 "  show [page]               the open dialog (the configuration with its\n"
                 "                            active page); a page by name or number first\n"
                 "  set <control> <value>     an edit's text, a list's entry, a check box\n"
                 "                            (on/off), a radio button (on), a slider\n"
                 "  click <control>           a button\n"
                 "  apply | ok | cancel       the configuration's buttons\n"
                 "  minimize | restore        the open dialog's caption buttons\n"
                 "  answer <button | text>    answers the message box that is open\n"
                 "  key <keys> [control]      types keys at the open dialog (ctrl+shift+u,\n"
                 "                            f1), with the control focused first\n"
                 "  shell                     what the monitor asked the shell and the help\n"
                 "                            viewer to open (explore <folder>, help <file>)\n"
                 "  help                      this text\n"
                 "<control>: its id or its label's text (without '&' and ':').\n"
                 "A command that opens a message box prints it and ends; answer it next.\n"
                 "A command file holds one command per line; '#' starts a comment.\n");
    return out == stdout ? 0 : 2;
}

struct Monitor {
    HWND manager = 0;
    uint32_t slot = 0;
};

std::vector<HWND> g_windows;
BOOL Collect(HWND hwnd, LPARAM) {
    g_windows.push_back(hwnd);
    return TRUE;
}

std::vector<HWND> Windows() {
    g_windows.clear();
    EnumWindows(Collect, 0);
    return g_windows;
}

// How long to look for a monitor that is not there yet (--wait).
int g_waitForMonitorMs = 0;

// A monitor that cannot answer now (stopped) is not taken: the desktop
// lists its windows, but a request to it would wait until it goes on.
bool FindMonitor(Monitor* m) {
    for (const auto deadline = After(g_waitForMonitorMs);;) {
        m->manager = FindWindowA(nullptr, kManagerTitle.c_str());
        if (!mirel::desktop::Answers(m->manager)) m->manager = 0;
        m->slot = m->manager >> 16;
        if (m->manager != 0 || !Before(deadline)) return m->manager != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Whether a monitor runs on the desktop, answering or not: its application
// manager holds the named mutex of its window's title while it lives.
// Asked without creating the mutex, so a monitor starting at this moment is
// still the first.
bool MonitorRuns() {
    return mirel::win32::NamedMutexHeld(kManagerTitle.c_str());
}

std::string ClassOf(HWND hwnd) {
    char cls[64] = "";
    GetClassNameA(hwnd, cls, sizeof cls);
    return cls;
}

// The monitor's dialogs, oldest first (the sheet is the first).
std::vector<HWND> Dialogs(const Monitor& m, bool visible_only) {
    std::vector<HWND> out;
    for (HWND h : Windows()) {
        if ((h >> 16) != m.slot || ClassOf(h) != "#32770") continue;
        if (visible_only && !IsWindowVisible(h)) continue;
        out.push_back(h);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A request and the monitor's answer, waited for as long as its thread
// takes.
bool AskNow(HWND hwnd, const std::string& request, std::string* answer) {
    if (!mirel::desktop::Inspect(hwnd, request, answer)) {
        *answer = "error: the monitor does not answer\n";
        return false;
    }
    return answer->rfind("error:", 0) != 0;
}

// A request asked on a thread of its own: its answer once the monitor has
// taken it. A request the monitor has not taken when the tool ends is left
// to it.
std::future<std::string> AskLater(HWND hwnd, const std::string& request) {
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = result->get_future();
    std::thread([hwnd, request, result] {
        std::string answer;
        AskNow(hwnd, request, &answer);
        result->set_value(answer);
    }).detach();
    return done;
}

// A request waited for within the command's patience: false with *answer
// empty when the monitor has not answered by then (its thread is busy), else
// with its error when it refused.
bool Ask(HWND hwnd, const std::string& request, std::string* answer) {
    std::future<std::string> done = AskLater(hwnd, request);
    if (done.wait_until(g_deadline) != std::future_status::ready) {
        answer->clear();
        return false;
    }
    *answer = done.get();
    return answer->rfind("error:", 0) != 0;
}

// What keeps the monitor busy, when the desktop shows it: the agent it
// stops or asks something waits, stopped or hung, and holds it up until
// the agent goes on or the monitor gives up on it. "" when nothing shows.
std::string BusyWith() {
    const HWND agent = FindWindowA(nullptr, kAgentTitle.c_str());
    if (agent == 0 || mirel::desktop::Answers(agent)) return "";
    return " (it waits for its agent, which does not answer: stopped or hung)";
}

// The line for a monitor whose thread did not finish a request in time.
std::string StillBusy(const char* what) {
    return "error: the monitor is still busy" + BusyWith() + " after " +
           std::to_string(kPatienceMs / 1000) + " s: " + what + "\n";
}

// What a request the monitor did not take in time may still do.
constexpr const char* kMayStillDo =
    "it has what was asked and may still do it (a change may still be applied) once it is free";

// Says why a request failed: the monitor's answer, or that it is still busy.
void SayFailure(const std::string& answer) {
    std::fputs(answer.empty() ? StillBusy(kMayStillDo).c_str() : answer.c_str(), stderr);
}

// The dialog a command works on: the newest visible one.
HWND Current(const Monitor& m) {
    std::vector<HWND> dialogs = Dialogs(m, true);
    return dialogs.empty() ? 0 : dialogs.back();
}

// Why a control of target refused a request, when its dialog shows it:
// it is disabled, and on the configuration, whose OK button is disabled
// only while a call is in progress, that a call is; "" when the dialog shows
// nothing that explains it.
std::string RefusalReason(HWND target, int id) {
    std::string rendering;
    Ask(target, "show", &rendering);
    const std::vector<RenderedControl> controls = ParseRendering(rendering);
    auto disabled = [&](int wanted, const char* kind) {
        for (const RenderedControl& c : controls) {
            if (c.id == wanted && (kind == nullptr || c.kind == kind))
                return c.rest.find(" disabled") != std::string::npos;
        }
        return false;
    };
    if (!disabled(id, nullptr)) return "";
    std::string reason = "error: control " + std::to_string(id) + " is disabled";
    const bool sheet = std::any_of(controls.begin(), controls.end(),
                                   [](const RenderedControl& c) { return c.id == kTabId; });
    if (sheet && disabled(kOkId, "button")) {
        reason +=
            ": a call is in progress, and the configuration takes no changes until it "
            "has ended";
    }
    return reason + "\n";
}

// The answer to a request, with the reason of a control's refusal when the
// dialog shows it.
std::string Explained(HWND target, const std::string& answer) {
    const std::string head = "error: control ", tail = " cannot do that\n";
    if (answer.rfind(head, 0) != 0 || answer.size() <= head.size() + tail.size() ||
        answer.compare(answer.size() - tail.size(), tail.size(), tail) != 0)
        return answer;
    const int id = std::atoi(answer.c_str() + head.size());
    const std::string reason = RefusalReason(target, id);
    return reason.empty() ? answer : reason;
}

// Sends a request that may open a message box: returns with the request's
// answer, or with the box when one opens first.
int Act(const Monitor& m, HWND target, const std::string& request) {
    const std::vector<HWND> before = Dialogs(m, true);
    std::future<std::string> done = AskLater(target, request);
    while (Before(g_deadline)) {
        if (done.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
            const std::string answer = Explained(target, done.get());
            const bool failed = answer.rfind("error:", 0) == 0;
            std::fputs(answer.c_str(), failed ? stderr : stdout);
            return failed ? 1 : 0;
        }
        for (HWND h : Dialogs(m, true)) {
            if (std::find(before.begin(), before.end(), h) != before.end()) continue;
            std::string box;
            if (!Ask(h, "show", &box)) {
                SayFailure(box);
                return 1;
            }
            std::fputs(box.c_str(), stdout);
            return 0;  // the monitor goes on once the box is answered
        }
    }
    SayFailure("");
    return 1;
}

using Args = std::vector<std::string>;

// An answer of the monitor on standard output, or its error on standard error.
int Answer(HWND hwnd, const std::string& request) {
    std::string answer;
    if (!Ask(hwnd, request, &answer)) {
        SayFailure(answer);
        return 1;
    }
    std::fputs(answer.c_str(), stdout);
    return 0;
}

// Waits until a dialog that was not among before is visible; 0 when none comes.
HWND NewDialog(const Monitor& m, const std::vector<HWND>& before, const char* title) {
    while (Before(g_deadline)) {
        for (HWND h : Dialogs(m, true)) {
            if (std::find(before.begin(), before.end(), h) != before.end()) continue;
            if (title == nullptr || GetWindowTextString(h) == title) return h;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// menu [item]: opens the tray menu; lists its items, or takes one (About and
// Configure: once their dialog is open).
// A monitor whose thread is busy is not clicked at: a look at its tray
// first, so that no menu opens later with nobody to answer it.
int RunMenu(const Monitor& m, const Args& args) {
    const std::vector<HWND> before = Dialogs(m, true);
    std::string answer;
    for (const std::string& request :
         {std::string("tray"),
          "tray click " + std::to_string(kTrayId) + " " + std::to_string(kRightButtonUp)}) {
        if (Ask(m.manager, request, &answer)) continue;
        if (answer.empty()) {
            answer = StillBusy(request == "tray" ? "its tray menu was not opened; try again "
                                                   "once it is free"
                                                 : "its tray menu may still open once it is "
                                                   "free");
        }
        std::fputs(answer.c_str(), stderr);
        return 1;
    }
    const HWND menu = NewDialog(m, before, "Menu");
    if (menu == 0) {
        std::fputs(
            StillBusy("its tray menu did not open; it may still open once it is free").c_str(),
            stderr);
        return 1;
    }
    if (args.size() == 1) {
        const int rc = Answer(menu, "show");
        Ask(menu, "answer cancel", &answer);
        return rc;
    }
    const int rc = Act(m, menu, "answer " + args[1]);
    if (rc != 0) {
        // A refused item leaves no menu open: the next command finds what
        // was open before.
        Ask(menu, "answer cancel", &answer);
        return rc;
    }
    const std::string item = PlainLabel(args[1]);
    if (item != "Configure" && item != "About") return rc;
    // The monitor opens the dialog once the menu has closed.
    while (Before(g_deadline)) {
        for (HWND d : Dialogs(m, true)) {
            if (GetWindowTextString(d) != "Menu") return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fputs("error: no dialog opened\n", stderr);
    return 1;
}

// show [page]: the open dialog, after choosing a page of the configuration.
int RunShow(HWND target, const Args& args) {
    std::string answer;
    if (args.size() == 2) {
        if (!Ask(target, "show", &answer)) {
            SayFailure(answer);
            return 1;
        }
        for (const RenderedControl& l : ParseRendering(answer)) {
            if (l.id != kTabId) continue;
            const std::vector<std::string> pages = ListItems(l.rest);
            int index = -1;
            for (size_t i = 0; i < pages.size(); ++i) {
                if (PlainLabel(pages[i]) == PlainLabel(args[1])) index = static_cast<int>(i);
            }
            if (index < 0) index = std::atoi(args[1].c_str()) - 1;
            if (!Ask(target, "select " + std::to_string(kTabId) + " " + std::to_string(index),
                     &answer)) {
                if (answer.empty()) {
                    SayFailure(answer);
                } else {
                    std::fprintf(stderr, "error: no page \"%s\"\n", args[1].c_str());
                }
                return 1;
            }
        }
    }
    return Answer(target, "show");
}

// The words from index first on, joined by blanks.
std::string Joined(const Args& args, size_t first) {
    std::string text;
    for (size_t i = first; i < args.size(); ++i) text += (i > first ? " " : "") + args[i];
    return text;
}

// The configuration's page that holds the control name, when target is the
// configuration and another page than the one shown holds it: each other
// page is looked at, and the one shown is shown again. "" when none does.
std::string PageHolding(HWND target, const std::string& name, std::string* shown) {
    std::string answer;
    Ask(target, "show", &answer);
    std::vector<std::string> pages;
    int active = -1;
    for (const RenderedControl& c : ParseRendering(answer)) {
        if (c.id != kTabId) continue;
        pages = ListItems(c.rest);
        active = SelectedItem(c.rest);
    }
    if (active < 0 || active >= static_cast<int>(pages.size())) return "";
    *shown = PlainLabel(pages[active]);
    const std::string select = "select " + std::to_string(kTabId) + " ";
    std::string holding;
    for (int i = 0; i < static_cast<int>(pages.size()) && holding.empty(); ++i) {
        RenderedControl found;
        if (i == active || !Ask(target, select + std::to_string(i), &answer)) continue;
        Ask(target, "show", &answer);
        if (ResolveControl(ParseRendering(answer), name, &found)) holding = PlainLabel(pages[i]);
    }
    Ask(target, select + std::to_string(active), &answer);
    return holding;
}

// A control of the open dialog named by its id or its label's text.
bool FindControl(HWND target, const std::string& name, RenderedControl* control) {
    std::string answer;
    if (!Ask(target, "show", &answer)) {
        SayFailure(answer);
        return false;
    }
    std::vector<int> candidates;
    if (ResolveControl(ParseRendering(answer), name, control, &candidates)) return true;
    std::string shown;
    const std::string page = candidates.empty() ? PageHolding(target, name, &shown) : "";
    if (!Before(g_deadline)) {
        SayFailure("");  // the pages were looked at only in part
    } else if (!page.empty()) {
        std::fprintf(stderr,
                     "error: no control \"%s\" on the page %s: it is on the page %s (show "
                     "\"%s\" first)\n",
                     name.c_str(), shown.c_str(), page.c_str(), page.c_str());
    } else if (candidates.empty()) {
        std::fprintf(stderr, "error: no control \"%s\"\n", name.c_str());
    } else {
        std::string ids;
        for (int id : candidates) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        std::fprintf(stderr, "error: \"%s\" names more than one control (%s): use an id\n",
                     name.c_str(), ids.c_str());
    }
    return false;
}

// The choices of a list, for a refusal: "A, B, C".
std::string Choices(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// set <control> <value>: by the control's kind; name is the control as the
// user named it.
int SetControl(const Monitor& m, HWND target, const RenderedControl& control,
               const std::string& name, const std::string& value) {
    const std::string id = std::to_string(control.id);
    if (control.kind == "edit") return Act(m, target, "type " + id + " " + value);
    if (control.kind == "slider") return Act(m, target, "select " + id + " " + value);
    if (control.kind == "combo" || control.kind == "list") {
        const std::vector<std::string> items = ListItems(control.rest);
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i] == value) return Act(m, target, "select " + id + " " + std::to_string(i));
        }
        const std::string named = name == id ? "control " + id : "\"" + name + "\"";
        if (items.empty()) {
            std::fprintf(stderr, "error: %s offers no choices now\n", named.c_str());
        } else {
            std::fprintf(stderr, "error: \"%s\" is not a choice of %s (case matters): %s\n",
                         value.c_str(), named.c_str(), Choices(items).c_str());
        }
        return 1;
    }
    if (control.kind == "check" || control.kind == "radio") {
        const bool checked = control.rest.find(" checked") != std::string::npos;
        const bool wanted = value == "on" || value == "1" || value == "yes";
        const bool off = value == "off" || value == "0" || value == "no";
        if (control.kind == "radio" && !wanted) {
            std::fprintf(stderr,
                         "error: a radio button takes on (or 1, yes), not %s: it goes off when "
                         "another of its group is set on\n",
                         value.c_str());
            return 1;
        }
        if (!wanted && !off) {
            std::fprintf(stderr,
                         "error: a check box takes on or off (or 1 or 0, yes or no), not %s\n",
                         value.c_str());
            return 1;
        }
        if (checked == wanted) {
            std::puts("ok");
            return 0;
        }
        return Act(m, target, "click " + id);
    }
    std::fprintf(stderr, "error: control %s takes no value\n", id.c_str());
    return 1;
}

// What works on the open dialog: its buttons, caption, keys and controls.
int RunOnDialog(const Monitor& m, HWND target, const Args& args) {
    const std::string& verb = args[0];
    if (verb == "show") return RunShow(target, args);
    if (verb == "apply" || verb == "ok" || verb == "cancel") {
        const int id = verb == "apply" ? kApplyId : verb == "ok" ? kOkId : 2;
        return Act(m, target, "click " + std::to_string(id));
    }
    if (verb == "answer") return Act(m, target, "answer " + Joined(args, 1));
    if (verb == "minimize" || verb == "restore") return Act(m, target, verb);
    if (verb == "key" && args.size() == 2) return Act(m, target, "key " + args[1]);
    RenderedControl control;
    if (!FindControl(target, verb == "key" ? args[2] : args[1], &control)) return 1;
    const std::string id = std::to_string(control.id);
    if (verb == "click") return Act(m, target, "click " + id);
    if (verb == "key") return Act(m, target, "key " + args[1] + " " + id);
    return SetControl(m, target, control, args[1], Joined(args, 2));
}

// The commands and how many words each takes (its verb included).
struct Command {
    const char* verb;
    size_t least, most;
    const char* takes;
};
constexpr size_t kAny = 1000;
constexpr Command kCommands[] = {
    {"tray", 1, 1, "nothing more"},
    {"shell", 1, 1, "nothing more"},
    {"help", 1, 1, "nothing more"},
    {"menu", 1, 2, "at most an item"},
    {"show", 1, 2, "at most a page"},
    {"apply", 1, kAny, ""},
    {"ok", 1, kAny, ""},
    {"cancel", 1, kAny, ""},
    {"minimize", 1, 1, "nothing more"},
    {"restore", 1, 1, "nothing more"},
    {"answer", 2, kAny, "a button or a text"},
    {"key", 2, 3, "keys and at most a control"},
    {"click", 2, 2, "one control"},
    {"set", 3, kAny, "a control and a value"},
};

// What is wrong with args as a command; "" when it is one with the words it
// takes.
std::string CommandProblem(const Args& args) {
    if (args.empty()) return "no command";
    for (const Command& c : kCommands) {
        if (args[0] != c.verb) continue;
        if (args.size() < c.least || args.size() > c.most)
            return std::string(c.verb) + " takes " + c.takes;
        std::vector<mirel::desktop::KeyStroke> strokes;
        if (args[0] == "key" && !mirel::desktop::ParseKeys(args[1], &strokes)) {
            return "key takes one key (a letter, a digit, f1 to f12 or space), after ctrl, "
                   "shift or alt joined to it by + (ctrl+shift+u), not " +
                   args[1];
        }
        return "";
    }
    return "unknown command " + args[0] + " (help lists them)";
}

int Run(const Args& args) {
    const std::string problem = CommandProblem(args);
    if (!problem.empty()) {
        std::fprintf(stderr, "mirel-monitor-cli: %s\n", problem.c_str());
        return Usage(stderr);
    }
    const std::string& verb = args[0];
    if (verb == "help") return Usage(stdout);
    Monitor m;
    if (!FindMonitor(&m)) {
        std::string dir;
        DWORD error = ERROR_SUCCESS;
        const std::string problem = mirel::win32::DesktopDirectoryProblem();
        if (!problem.empty()) {
            std::fprintf(stderr,
                         "mirel-monitor-cli: %s: name a folder of your own in MIREL_PIPE_DIR\n",
                         problem.c_str());
        } else if (mirel::win32::DesktopDirectory(&dir, &error)) {
            if (MonitorRuns()) {
                std::fprintf(stderr,
                             "mirel-monitor-cli: the MirelMonitor on the desktop in %s does not "
                             "answer (stopped or busy)\n",
                             dir.c_str());
            } else {
                std::fprintf(stderr,
                             "mirel-monitor-cli: no MirelMonitor runs on the desktop in %s: start "
                             "it with the same MIREL_PIPE_DIR\n",
                             dir.c_str());
            }
        }
        return 1;
    }
    g_deadline = After(kPatienceMs);
    if (verb == "tray" || verb == "shell") return Answer(m.manager, verb);
    if (verb == "menu") return RunMenu(m, args);
    const HWND target = Current(m);
    if (target == 0) {
        std::fputs("error: no dialog is open (menu Configure opens the configuration)\n", stderr);
        return 1;
    }
    return RunOnDialog(m, target, args);
}

// The most a command file may hold: far more than any session's commands,
// so that an endless input (/dev/zero, a pipe that never ends) is refused
// instead of read for ever.
constexpr size_t kMaxCommandFile = size_t{1} << 20;

// --file: one command a line, each echoed before it runs; stops at the first
// that fails.
int RunFile(const std::string& path) {
    std::string bytes;
    const mirel::win32::BoundedRead read =
        mirel::win32::ReadFileAtMost(path, kMaxCommandFile, &bytes);
    if (read != mirel::win32::BoundedRead::kRead) {
        std::fprintf(
            stderr, "mirel-monitor-cli: %s%s\n",
            mirel::win32::ReadFileProblem(read, path, kMaxCommandFile, "command file").c_str(),
            read == mirel::win32::BoundedRead::kTooLarge ? "; nothing of it was run" : "");
        return 1;
    }
    // A file that is not text is refused before any of it is echoed.
    const size_t binary = mirel::monitor_cli::FirstNonTextByte(bytes);
    if (binary != std::string::npos) {
        std::fprintf(stderr,
                     "mirel-monitor-cli: %s is not a command file: it is not text (byte 0x%02X "
                     "at offset %zu)\n",
                     path.c_str(), static_cast<unsigned char>(bytes[binary]), binary);
        return 1;
    }
    // Every command is checked before the first runs, as on the command line.
    struct Line {
        int number;
        std::string text;
        Args words;
    };
    std::vector<Line> commands;
    std::istringstream in(bytes);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        Args words = CommandWords(line);
        if (words.empty()) continue;
        const std::string problem = CommandProblem(words);
        if (!problem.empty()) {
            std::fprintf(stderr, "mirel-monitor-cli: %s:%d: %s; nothing of the file was run\n",
                         path.c_str(), number, problem.c_str());
            return 1;
        }
        commands.push_back({number, line, std::move(words)});
    }
    for (const Line& command : commands) {
        std::printf("> %s\n", command.text.c_str());
        std::fflush(stdout);
        if (Run(command.words) != 0) {
            std::fprintf(stderr, "mirel-monitor-cli: line %d failed\n", command.number);
            return 1;
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return Usage(stdout);
    if (args.size() >= 2 && args[0] == "--wait") {
        char* end = nullptr;
        const double seconds = std::strtod(args[1].c_str(), &end);
        if (*end != 0 || !(seconds >= 0) || seconds > 3600) {
            std::fprintf(stderr, "mirel-monitor-cli: --wait takes seconds up to 3600, not %s\n",
                         args[1].c_str());
            return Usage(stderr);
        }
        g_waitForMonitorMs = static_cast<int>(seconds * 1000);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!args.empty() && args[0] == "--file" && args.size() != 2) {
        std::fputs("mirel-monitor-cli: --file takes one command file\n", stderr);
        return Usage(stderr);
    }
    if (!args.empty() && args[0].rfind("--", 0) == 0 && args[0] != "--file") {
        std::fprintf(stderr, "mirel-monitor-cli: unknown option %s\n", args[0].c_str());
        return Usage(stderr);
    }
    // A request still waiting on a message box is left to the monitor.
    const int rc = !args.empty() && args[0] == "--file" ? RunFile(args[1]) : Run(args);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
