// The monitor's pages and dialogs as a user meets them, worked through the
// inspection requests mirel-monitor-cli sends: their text renderings kept as
// golden files (MIREL_UPDATE_GOLDEN=1 writes them anew), and the table of
// cases in testdata/page_cases.txt (its format is at its top).
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/softphone_type.h"
#include "monitor/monitor_ui_test_support.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/shell.h"
#include "platform/desktop/shell_tray.h"
#include "protocol/imm_codes.h"
#include "tools/mirel-monitor-cli/cli_text.h"

namespace {

using mirel::monitor_cli::ListItems;
using mirel::monitor_cli::ParseRendering;
using mirel::monitor_cli::RenderedControl;
using monitor_testing::MonitorWorld;
using monitor_testing::RunningMonitor;

// Without MIREL_SOURCE_DIR the test data is looked for below the current directory, so the program
// must then be started in the source root.
std::string TestData(const std::string& name) {
    const char* source = getenv("MIREL_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/monitor/testdata/" + name;
}

// A file that can't be opened reads as "", so a missing golden file shows up as a difference, with
// the whole rendering printed.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The registry line of a SoftPhoneType supporting the given softphones and
// selecting one of them.
std::string SoftphoneLine(DWORD selected, std::initializer_list<DWORD> supported) {
    // The mask writes into raw, which is turned into text after the last call on it.
    uint8_t raw[8] = {};
    CSoftPhoneTypeMask mask(raw);
    for (DWORD i : supported) mask.SetSupported(i);
    mask.Select(selected);
    std::string line = "\"SoftPhoneType\"=hex:";
    for (int i = 0; i < 8; ++i) {
        // Room for a comma, two hex digits and the terminator. The first byte goes without the
        // comma, giving a line such as hex:01,00 and so on for eight bytes.
        char b[4];
        std::snprintf(b, sizeof b, i == 0 ? "%02x" : ",%02x", raw[i]);
        line += b;
    }
    return line + "\n";
}

// Starts from a zeroed record, so the fields not given here are the same in each test event.
IMM Event(uint32_t type, uint32_t message, uint32_t info) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = type;
    imm.Message = message;
    imm.Info = info;
    return imm;
}

// An icon file with images of the given sizes (0 meaning 256).
std::string IconFileBytes(const std::vector<int>& sizes) {
    // Six bytes of header and sixteen for each entry; the images, 40 zero bytes each, are added at
    // the return. Two sizes give 6 + 32 = 38 bytes here and 118 in the end.
    std::string b(6 + 16 * sizes.size(), '\0');
    b[2] = 1;
    b[4] = static_cast<char>(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        const size_t entry = 6 + 16 * i;
        // b doesn't grow inside the loop, so b.size() is where the first image starts: with two
        // sizes the offsets are 38 and 78.
        const size_t offset = b.size() + 40 * i;
        b[entry] = b[entry + 1] = static_cast<char>(sizes[i]);
        b[entry + 8] = 40;
        // The offset is stored with its low byte first. Two bytes are enough for the few small
        // images of a test.
        b[entry + 12] = static_cast<char>(offset & 0xFF);
        b[entry + 13] = static_cast<char>(offset >> 8);
    }
    return b + std::string(40 * sizes.size(), '\0');
}

// Offers the softphones 0, 1, 4 and 8 and selects 0. Like the two texts below it opens with its
// own section line, so they can be joined in any order without a value landing in the section
// before it.
const std::string kSkype = "[Config\\General]\n" + SoftphoneLine(0, {0, 1, 4, 8});
const std::string kBranding =
    "[]\n\"ProductName\"=\"Dovecall Gateway\"\n\"SWVersion\"=\"2.4.1\"\n"
    "\"AppProviderName\"=\"Mirel\"\n\"ProviderURL\"=\"http://www.example.com\"\n"
    "\"ShowLogoText\"=dword:00000001\n\"MonitorAppTitle\"=\"Mirel Agent configuration\"\n"
    "\"ApplicationName\"=\"MirelAgent\"\n";
const std::string kRingButton = "[Config\\General]\n\"RingGenButtonEnable\"=dword:00000001\n";

// Configure, then each page of the sheet.
std::string Pages(RunningMonitor& m) {
    // The configuration has to be open before the first request, since the renderings are taken
    // from what is on screen.
    m.Call([](CPropSheet& s) { s.OnConfigure(); });
    std::string out;
    const std::string first = m.Ask("show");
    out += first;
    // The first rendering is page 0, so at most pages 1 and 2 follow. A dialog without a list of
    // items is rendered once, and the loop also ends when the sheet refuses a page number, which
    // is how sheets with fewer pages are handled.
    for (int page = 1; first.find("items=[") != std::string::npos && page < 3; ++page) {
        if (m.Ask("select 12320 " + std::to_string(page)).rfind("ok", 0) != 0) break;
        out += m.Ask("show");
    }
    return out;
}

// The tray icon without its window and callback numbers, which depend on
// what ran before in the process.
std::string TrayLine() {
    // The cut starts at " window=" and stops just before " image=", so the image stays in the
    // line. If either mark is absent the line is kept whole.
    std::string line = mirel::desktop::RenderTray();
    const size_t from = line.find(" window=");
    const size_t to = line.find(" image=");
    if (from != std::string::npos && to != std::string::npos) line.erase(from, to - from);
    return line;
}

// One golden file: the settings are in place before the monitor starts, then render works the
// monitor and returns the text to compare.
struct GoldenCase {
    const char* file;
    std::string settings;
    bool low_cost;
    std::function<std::string(RunningMonitor&)> render;
};

TEST(MonitorGolden, Renderings) {
    const GoldenCase cases[] = {
        {"pages.txt", kSkype + kBranding + kRingButton, false, Pages},
        {"low_cost.txt", kSkype + kBranding, true, Pages},
        {"translation_off.txt",
         kSkype + kBranding + kRingButton + "[]\n\"DoNotTranslate\"=dword:00000001\n", false,
         Pages},
        {"call_active.txt", kSkype + kBranding, false,
         [](RunningMonitor& m) {
             // The two events come before Configure, so the pages are drawn for the first time
             // with the call already active.
             m.Feed(Event(1, NOTIFY_OPEN_DEVICE, 0));
             m.Feed(Event(0, CALL_STATUS_INPROGRESS, 0));
             return Pages(m);
         }},
        {"ring_dialog.txt", kSkype + kBranding + kRingButton, false,
         [](RunningMonitor& m) {
             m.Call([](CPropSheet& s) { s.OnConfigure(); });
             std::string out = m.Ask("click 2025");  // Advanced opens the modal dialog
             out += m.Ask("show");
             // Closes the modal dialog again before the case ends. The answer to the click is part
             // of the golden text as well.
             out += m.Ask("click 2");
             return out;
         }},
        {"customer_dialog.txt", kSkype + kBranding + "[]\n\"MonitorCustomerGUI\"=dword:00000001\n",
         false,
         [](RunningMonitor& m) {
             m.Call([](CPropSheet& s) { s.OnConfigure(); });
             return m.Ask("show");
         }},
        {"answering_machine_dialog.txt", kBranding + "[Config\\General]\n" + SoftphoneLine(8, {8}),
         false,
         [](RunningMonitor& m) {
             m.Call([](CPropSheet& s) { s.OnConfigure(); });
             return m.Ask("show");
         }},
        {"about_dialog.txt", kSkype + kBranding, false,
         [](RunningMonitor& m) {
             // Begin and not Call, because the dialog has to stay open while the two requests
             // below are answered; the click on 1 ends it.
             m.Begin([](CPropSheet& s) { s.OnAbout(); });
             std::string out = m.Ask("show");
             out += m.Ask("click 1");
             return out;
         }},
        {"tray.txt", kSkype, false,
         [](RunningMonitor& m) {
             const IMM steps[] = {
                 Event(1, NOTIFY_OPEN_DEVICE, 0),   Event(3, NotifyAgentStatus, 1),
                 Event(1, NOTIFY_HOOK_STATE, 0),    Event(1, NOTIFY_HOOK_STATE, 2),
                 Event(0, CALL_STATUS_RINGING, 0),  Event(0, CALL_STATUS_INPROGRESS, 0),
                 Event(0, CALL_STATUS_FINISHED, 0), Event(3, NotifyAgentStatus, 6),
             };
             std::string out;
             // The icon as it is before any event, followed by one rendering for each of the eight
             // steps: nine in all.
             m.Call([&](CPropSheet&) { out += TrayLine(); });
             // Each state as the event leaves it, before the ring blink's
             // timer may change the image.
             for (const IMM& imm : steps) m.Feed(imm, [&](CPropSheet&) { out += TrayLine(); });
             return out;
         }},
    };
    const bool update = getenv("MIREL_UPDATE_GOLDEN") != nullptr;
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.file);
        // Made before the monitor and destroyed after it, as the monitor reads these settings from
        // its start on.
        MonitorWorld world(c.settings, c.low_cost);
        std::string rendering;
        {
            RunningMonitor monitor;
            rendering = c.render(monitor);
            // A message box would not appear in the rendering, so it is checked here; this holds
            // in update mode too.
            EXPECT_EQ(monitor.TakeBoxes(), std::vector<std::string>{});
        }
        const std::string path = TestData(std::string("golden/") + c.file);
        if (update) {
            std::ofstream(path) << rendering;
            // In update mode nothing is compared: the file just written would match by definition.
            // The changes then have to be judged by reading the files.
            continue;
        }
        EXPECT_EQ(rendering, ReadFile(path)) << "rendering:\n" << rendering;
    }
}

// ---- the table of cases ------------------------------------------------------------

// A word or a quoted text ("" for an empty one), and what follows it.
std::string Word(std::istringstream& in) {
    in >> std::ws;
    if (in.peek() != '"') {
        std::string w;
        in >> w;
        return w;
    }
    // Drops the opening quote; getline then reads up to the closing one and drops that as well.
    // There is no way to write a quote inside a quoted word, and without a closing quote the rest
    // of the line is taken.
    in.get();
    std::string w;
    std::getline(in, w, '"');
    return w;
}

// Takes all that is left and removes one pair of outer quotes, if there is one. Quotes inside
// stay, and a single quote alone is kept as it is. The quotes let a case give an empty value or
// one with spaces at its ends.
std::string Rest(std::istringstream& in) {
    in >> std::ws;
    std::string rest;
    std::getline(in, rest);
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
        rest = rest.substr(1, rest.size() - 2);
    return rest;
}

// An empty list gives "", which the checks below use for "nothing happened"; two entries a and b
// give "a, b".
std::string Joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// The sections of an export of the adapter key that belong to subkey ("" for
// all of them).
std::string Sections(const std::string& exported, const std::string& subkey) {
    // The head has no closing bracket and is compared as a beginning, so the sections below a
    // subkey are kept too: Config\IVR also brings Config\IVR\Voip.
    const std::string head = "[HKEY_LOCAL_MACHINE\\" + std::string(monitor_testing::kAdapterKey) +
                             (subkey.empty() ? "" : "\\" + subkey);
    std::string out;
    std::istringstream in(exported);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // Only a section line changes the state; the value lines after it follow its decision.
        // Anything before the first section is dropped.
        if (!line.empty() && line[0] == '[') inside = line.rfind(head, 0) == 0;
        if (inside) out += line + "\n";
    }
    return out;
}

// Runs one case of the table, line by line. The lines reg, lowcost, icofile and file only collect
// what the world will contain; the first other line builds the world and starts the monitor. Setup
// lines must therefore come first: a later one is still collected but has no effect on the running
// case. The closing checks run when the object is destroyed.
class CaseRunner {
  public:
    explicit CaseRunner(const std::string& where) : where_(where) {}
    ~CaseRunner() { Finish(); }

    // An ASSERT in here leaves only this function, so after a failed line the case goes on with
    // the next one. The trace names the case and the line, since all of them share one test.
    void Line(int number, const std::string& line) {
        SCOPED_TRACE(where_ + ", line " + std::to_string(number) + ": " + line);
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "reg") {
            in >> std::ws;
            std::string rest;
            std::getline(in, rest);
            // The lines are joined as registry text, so a section line applies to the value lines
            // after it, as in an export.
            settings_ += rest + "\n";
            return;
        }
        if (verb == "lowcost") {
            low_cost_ = true;
            return;
        }
        if (verb == "icofile") {  // an icon file on drive C, with images of these sizes
            const std::string path = Word(in);
            std::vector<int> sizes;
            // Reads numbers until the line ends: "16 32" after the path makes a file with two
            // images.
            for (int size = 0; in >> size;) sizes.push_back(size);
            files_.emplace_back(path, IconFileBytes(sizes));
            return;
        }
        if (verb == "file") {  // an empty file on drive C
            files_.emplace_back(Word(in), "");
            return;
        }
        // Everything below works on a running monitor. Start does nothing from the second call on.
        Start();
        if (verb == "configure") {
            monitor_->Call([](CPropSheet& s) { s.OnConfigure(); });
        } else if (verb == "page") {
            const std::string title = Rest(in);
            // Asks the sheet's own window, so that the list of pages is found whatever else is
            // open.
            const std::string shown = monitor_->Ask("show", monitor_->SheetWindow());
            const std::vector<std::string> pages =
                ListItems(shown.substr(0, shown.find('\n', shown.find("items="))));
            // The list was cut at the end of the line that holds the first "items=", so entries of
            // lists inside the page aren't mistaken for page titles. The position of the title is
            // the number that select takes.
            const auto it = std::find(pages.begin(), pages.end(), title);
            ASSERT_NE(it, pages.end()) << shown;
            Expect("ok\n", "select 12320 " + std::to_string(it - pages.begin()),
                   monitor_->SheetWindow());
        } else if (verb == "set") {
            const int id = std::stoi(Word(in));
            Set(id, Rest(in));
        } else if (verb == "click") {
            Expect("ok\n", "click " + Word(in));
        } else if (verb == "opens") {  // a click that opens a modal dialog
            Expect("opened\n", "click " + Word(in));
        } else if (verb == "apply" || verb == "ok" || verb == "cancel") {
            // These are the buttons of the sheet itself, so the request names its window. A button
            // of another dialog is worked with click or opens.
            const char* id = verb == "apply" ? "12321" : verb == "ok" ? "1" : "2";
            Expect("ok\n", std::string("click ") + id, monitor_->SheetWindow());
        } else if (verb == "box") {
            // New boxes are added behind those still waiting, and each box line takes the oldest.
            // The lines must stand in the order of the boxes, and what is left over fails the case
            // in Finish.
            for (const std::string& b : monitor_->TakeBoxes()) boxes_.push_back(b);
            ASSERT_FALSE(boxes_.empty()) << "no message box";
            std::string want = Rest(in);
            // A case line can't hold a line break, so the two characters \n stand for one. The
            // search goes on from the place just replaced, which now holds a real line break and
            // can't match again.
            for (size_t at = want.find("\\n"); at != std::string::npos; at = want.find("\\n", at))
                want.replace(at, 2, "\n");
            EXPECT_EQ(boxes_.front(), want);
            boxes_.erase(boxes_.begin());
        } else if (verb == "active") {
            const std::string shown = monitor_->Ask("show", monitor_->SheetWindow());
            // The closing quote is part of the search, so a title that only begins the same
            // doesn't match.
            EXPECT_NE(shown.find("  page \"" + Rest(in) + "\""), std::string::npos) << shown;
        } else if (verb == "focus") {  // sheet, or a control of the active page
            const std::string what = Rest(in);
            bool focused = false;
            // GetFocus answers for the calling thread, so the question is put inside Call and only
            // the result is brought out.
            monitor_->Call([&](CPropSheet& sheet) {
                const HWND want = what == "sheet" ? sheet.GetSafeHwnd()
                                  : sheet.GetActivePage() != nullptr
                                      ? sheet.GetActivePage()->GetDlgItem(std::stoi(what))
                                      : 0;
                // The test for 0 is needed: without it a control that doesn't exist would count as
                // focused whenever no window has the focus.
                focused = want != 0 && GetFocus() == want;
            });
            EXPECT_TRUE(focused) << what;
        } else if (verb == "shown") {
            // Any word other than yes means that the sheet must be hidden.
            EXPECT_EQ(IsWindowVisible(monitor_->SheetWindow()) != FALSE, Rest(in) == "yes");
        } else if (verb == "shows") {
            in >> std::ws;
            std::string want;
            // Read without Rest, because outer quotes may belong to the rendering and must not be
            // removed.
            std::getline(in, want);
            const std::string shown = monitor_->Ask("show");
            // The text must follow a space and reach to the end of its line. A case can leave out
            // the start of a line, but not its end.
            EXPECT_NE(("\n" + shown).find(" " + want + "\n"), std::string::npos)
                << "want: " << want << "\n"
                << shown;
        } else if (verb == "lacks") {
            in >> std::ws;
            std::string unwanted;
            std::getline(in, unwanted);
            const std::string shown = monitor_->Ask("show");
            // Matches just as shows does, so the unwanted text has to be written up to the end of
            // its line; a line that goes on after it isn't found and the check passes.
            EXPECT_EQ(("\n" + shown).find(" " + unwanted + "\n"), std::string::npos)
                << "unwanted: " << unwanted << "\n"
                << shown;
        } else if (verb == "minimize" || verb == "restore" ||
                   verb == "contexthelp") {  // the caption's buttons
            Expect("ok\n", verb, monitor_->SheetWindow());
        } else if (verb == "stored") {
            // A dot stands for the adapter key itself, as values such as ProductName lie directly
            // in it.
            std::string subkey = Word(in);
            if (subkey == ".") subkey.clear();
            const std::string name = Word(in);
            EXPECT_EQ(world_->Value(subkey, name), Rest(in)) << subkey << "\\" << name;
        } else if (verb == "trace") {
            // The trace holds stores, commands and notifications in the order they happened,
            // joined with commas. With nothing after the verb the line demands that none of them
            // occurred since the trace was last taken.
            EXPECT_EQ(Joined(monitor_->TakeTrace()), Rest(in));
        } else if (verb == "about") {  // the tray menu's About
            monitor_->Begin([](CPropSheet& sheet) { sheet.OnAbout(); });
        } else if (verb == "key") {
            const std::string keys = Word(in);
            const std::string control = Word(in);
            // The control is optional; without one the request carries the keys alone.
            Expect("ok\n", "key " + keys + (control.empty() ? "" : " " + control));
        } else if (verb == "logged") {
            // The paints pending run first (as for a rendering).
            monitor_->Ask("show", monitor_->SheetWindow());
            // The number comes before the text. Whole lines are counted from the start of the
            // monitor on, not from the last check, and 0 demands that the line never appeared.
            int count = 0;
            in >> count;
            const std::string text = Rest(in);
            const std::vector<std::string> lines = log_->Lines();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), text), count) << text;
        } else if (verb == "mouse") {
            in >> std::ws;
            std::string rest;
            std::getline(in, rest);
            // The answer is kept for the cursor, tip and notip lines that follow; they send
            // nothing themselves and so need a mouse line before them.
            mouse_ = monitor_->Ask("mouse " + rest);
            EXPECT_EQ(mouse_.rfind("cursor ", 0), 0u) << mouse_;
        } else if (verb == "cursor") {
            EXPECT_EQ(mouse_.substr(0, mouse_.find('\n')), "cursor " + Rest(in));
        } else if (verb == "tip" || verb == "notip") {
            std::vector<std::string> tips;
            std::istringstream answer(mouse_);
            std::string line;
            while (std::getline(answer, line)) {
                if (line.rfind("tip ", 0) == 0) tips.push_back(line);
            }
            in >> std::ws;
            std::string want;
            std::getline(in, want);
            // All tips of the answer are joined, so a second one would make a tip line fail; notip
            // demands that there is none.
            EXPECT_EQ(Joined(tips), verb == "tip" ? "tip " + want : "") << mouse_;
        } else if (verb == "shell") {
            // The list is shared by the whole process and also holds the requests of earlier
            // cases. shell_seen_ is the index of the first one not yet claimed, so the shell lines
            // must follow the order of the requests.
            const std::vector<std::string> all = mirel::desktop::ShellRequests();
            ASSERT_GT(all.size(), shell_seen_) << "nothing asked of the shell";
            const std::string pattern = Rest(in);
            // The pattern may use wildcards. FNM_NOESCAPE makes a backslash an ordinary character,
            // as paths need it.
            EXPECT_EQ(fnmatch(pattern.c_str(), all[shell_seen_].c_str(), FNM_NOESCAPE), 0)
                << all[shell_seen_] << " does not match " << pattern;
            ++shell_seen_;
        } else if (verb == "unchanged") {
            const std::string subkey = Rest(in);
            // Compared with the state right after the monitor's start, not after the previous
            // line. Without a subkey the whole adapter key is compared.
            EXPECT_EQ(Sections(world_->Export(), subkey), Sections(snapshot_, subkey))
                << "something was stored";
        } else {
            // A misspelled verb has to fail, or its check would silently be left out.
            ADD_FAILURE() << "unknown command";
        }
    }

  private:
    // The order matters: settings and files are there before the monitor, and the log capture too,
    // so that lines logged at the start can be counted.
    void Start() {
        if (monitor_) return;
        world_ = std::make_unique<MonitorWorld>(settings_, low_cost_);
        for (const auto& [path, bytes] : files_) world_->WriteFile(path, bytes);
        log_ = std::make_unique<LogCapture>();
        // Skips the requests left by earlier cases; those the monitor makes while it starts still
        // have to be claimed.
        shell_seen_ = mirel::desktop::ShellRequests().size();
        monitor_ = std::make_unique<RunningMonitor>();
        // Taken after the start, so values the monitor stores by itself while starting don't count
        // as changes. The trace of the start is thrown away for the same reason.
        snapshot_ = world_->Export();
        monitor_->TakeTrace();
    }
    // A case that never got past its setup lines has no monitor and nothing to check.
    void Finish() {
        if (!monitor_) return;
        SCOPED_TRACE(where_);
        // Fetches the boxes that came after the last box line, so that these are reported as well.
        for (const std::string& b : monitor_->TakeBoxes()) boxes_.push_back(b);
        EXPECT_EQ(Joined(boxes_), "") << "message boxes nobody expected";
        // Taken down by hand, because the members would go in another order by themselves: log_ is
        // declared after monitor_ and would be destroyed before it. The monitor has to end while
        // its log and its world still exist.
        monitor_.reset();
        log_.reset();
        world_.reset();
        // Read after the monitor is gone, so that a request made while it closes is noticed too.
        const std::vector<std::string> shell = mirel::desktop::ShellRequests();
        EXPECT_EQ(shell.size(), shell_seen_) << "shell requests nobody expected";
    }
    void Expect(const std::string& answer, const std::string& request, HWND hwnd = 0) {
        EXPECT_EQ(monitor_->Ask(request, hwnd), answer) << request;
    }
    // As mirel-monitor-cli sets a control: an edit's text, a list's entry,
    // a check box on or off, a radio button on, a slider's position.
    void Set(int id, const std::string& value) {
        // The rendering tells what kind of control the number belongs to, and the kind decides the
        // request. The first control with the number is used.
        for (const RenderedControl& c : ParseRendering(monitor_->Ask("show"))) {
            if (c.id != id) continue;
            if (c.kind == "edit") return Expect("ok\n", "type " + std::to_string(id) + " " + value);
            if (c.kind == "slider")
                return Expect("ok\n", "select " + std::to_string(id) + " " + value);
            if (c.kind == "combo" || c.kind == "list") {
                const std::vector<std::string> items = ListItems(c.rest);
                // The entry must match in full; its position in the list is what select takes.
                const auto it = std::find(items.begin(), items.end(), value);
                ASSERT_NE(it, items.end()) << value << " is not in " << c.rest;
                return Expect("ok\n", "select " + std::to_string(id) + " " +
                                          std::to_string(it - items.begin()));
            }
            const bool checked = c.rest.find(" checked") != std::string::npos;
            // A click toggles, so it is sent only when the state differs from the one wanted: a
            // checked box set to on is left alone. Every value other than on means off.
            if (checked != (value == "on")) Expect("ok\n", "click " + std::to_string(id));
            return;
        }
        ADD_FAILURE() << "no control " << id;
    }

    std::string where_;
    std::string settings_;
    bool low_cost_ = false;
    std::unique_ptr<MonitorWorld> world_;
    std::unique_ptr<RunningMonitor> monitor_;
    std::string snapshot_;
    std::vector<std::string> boxes_;
    std::vector<std::pair<std::string, std::string>> files_;
    std::unique_ptr<LogCapture> log_;
    size_t shell_seen_ = 0;
    std::string mouse_;  // the answer to the last mouse request
};

TEST(MonitorPageCases, Table) {
    std::ifstream in(TestData("page_cases.txt"));
    ASSERT_TRUE(in) << "page_cases.txt";
    std::unique_ptr<CaseRunner> current;
    std::string line;
    int number = 0;
    int cases = 0;
    while (std::getline(in, line)) {
        ++number;
        // Commands and remarks may be indented with spaces. A case line may not: it is tested at
        // the very start of the line.
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == '#') continue;
        if (line.rfind("case ", 0) == 0) {
            // Ends the previous case, with its closing checks, before the next one is created.
            current.reset();
            current = std::make_unique<CaseRunner>("case \"" + line.substr(5) + "\"");
            ++cases;
            continue;
        }
        // Stops the whole test, since a command before the first case has no runner to go to.
        ASSERT_TRUE(current) << "line " << number << " outside a case";
        current->Line(number, line.substr(start));
    }
    // The last case has no case line after it, so its closing checks are run here.
    current.reset();
    // A table without a single case would otherwise pass without having tested anything.
    EXPECT_GT(cases, 0);
}

}  // namespace
