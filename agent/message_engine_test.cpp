// The message engine and the main dialog in this process, on the desktop of
// a private pipe directory, on the virtual clock.
#include "agent/message_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent_dialog.h"
#include "agent/recording_client.h"
#include "common/app_manager.h"
#include "common/log_capture.h"
#include "platform/clock/clock.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/window.h"
#include "platform/win32/registry_test_support.h"

namespace {

// Each override records what reaches it in place of acting on a softphone, so a test sends a
// window message or clicks a dialog button and then reads the counters and lists.
class TestEngine : public CMessageEngine {
  public:
    // Counts one made-up message number, so whatever else the desktop sends to the window leaves
    // the count alone.
    void OnApiServerWindowMessage(UINT message, WPARAM, LPARAM) override {
        if (message == 0x7777) ++softphone_messages;
    }
    // Copies the record by its length, because the bytes belong to the sender and need not end in
    // a NUL. A NUL that is counted in cbData therefore stays in the string, which the Send
    // button's check relies on.
    void DispatchMessageToSoftphone(COPYDATASTRUCT* data) override {
        dispatched.emplace_back(static_cast<const char*>(data->lpData), data->cbData);
    }
    void OnTimer(uintptr_t id) override { timers.push_back(id); }
    int softphone_messages = 0;
    std::vector<std::string> dispatched;
    std::vector<uintptr_t> timers;
};

// Keeps the bytes of the last WM_COPYDATA record by length, so a record without a terminator can
// be compared exactly.
class CopyDataClient : public RecordingClient {
  public:
    void OnApiServerMessage(COPYDATASTRUCT* data) override {
        received.assign(static_cast<const char*>(data->lpData), data->cbData);
    }
    std::string received;
};

// Takes the application's place behind GetAgentApplication, which is how the client finds it for
// reloads and error boxes. Caption and text are joined with ": " so that one comparison covers
// both.
class FakeApp : public IAgentApplication {
  public:
    void LoadRegistryParameters() override { ++reloads; }
    void ShowErrorMessage(const char* caption, const char* text, CMirelApiClient*) override {
        boxes.push_back(std::string(caption) + ": " + text);
    }
    void SignalStartupEvent() override {}
    int reloads = 0;
    std::vector<std::string> boxes;
};

// Runs what is queued for this thread.
using mirel::desktop::testing::Pump;

// The main dialog with its user interface on, on a registry of its own.
struct DialogWithItsUi {
    DialogWithItsUi() {
        settings.UiEnable = 1;
        dialog.SetSettings(&settings);
    }
    // The order of these members matters. The registry is in place before the dialog is
    // constructed, and the settings, whose address the dialog is given, outlive it, since members
    // are destroyed in reverse order.
    mirel::registry::TempRegistry registry;
    CAgentSettings settings;
    // The connector succeeds at the first call, so no retry timer disturbs the tests that use this
    // fixture.
    CMirelAgentDlg dialog{"SOFTWARE\\Adapter", [] { return 1; }};
};

class EngineTest : public ::testing::Test {
  protected:
    // The private pipe directory is chosen before a test creates its first window, which keeps
    // these windows apart from those of other desktops.
    EngineTest() {
        mirel::desktop::testing::PrivatePipeDir();
        SetAgentApplication(&app_);
    }
    // Both globals are reset because they would outlive what they refer to: app_ is a member of
    // this fixture, and the responders capture locals of the test body by reference.
    ~EngineTest() override {
        SetAgentApplication(nullptr);
        mirel::desktop::SetResponder(nullptr);
    }
    FakeApp app_;
};

TEST_F(EngineTest, ChannelCodes) {
    CopyDataClient client;
    TestEngine engine;
    ASSERT_TRUE(engine.CreateMessageWindow(&client));
    EXPECT_EQ(GetWindowTextString(engine.GetSafeHwnd()), "MessageOnlyWindowTitle");
    const UINT channel = RegisterWindowMessageA(kAppMessageChannel);
    const HWND hwnd = engine.GetSafeHwnd();
    // The announcement reached every top-level window, this one included.
    EXPECT_EQ(engine.GetLastChannelCode(), AgentNotifyAlive);

    // The channel message carries the sender's window in wparam and the code in lparam. The
    // monitor's handle has to arrive in both the engine and its client, as the client addresses
    // its own channel messages by it.
    EXPECT_EQ(SendMessageA(hwnd, channel, 0x00420001, MonitorNotifyAlive), 1);
    EXPECT_EQ(client.GetMonitorWindow(), 0x00420001u);
    EXPECT_EQ(engine.GetMonitorWindow(), 0x00420001u);
    SendMessageA(hwnd, channel, 0, MonitorNotifyRegistryChanges);
    EXPECT_EQ(app_.reloads, 1);
    // These codes are recorded as the last code but must not reload the settings, hence the reload
    // count of 1 that is checked after the loop.
    for (LPARAM code : {3, 5, 11}) {
        SendMessageA(hwnd, channel, 0, code);
        EXPECT_EQ(engine.GetLastChannelCode(), code);
    }
    EXPECT_EQ(app_.reloads, 1);
    SendMessageA(hwnd, channel, 0, MonitorNotifyAgentShutdown);
    MSG msg;
    // GetMessageA returns 0 for WM_QUIT alone, so this proves that the shutdown code posted the
    // quit message to this thread. It also takes the message out of the queue.
    EXPECT_FALSE(GetMessageA(&msg, 0, 0, 0));  // the quit message

    // Records and other messages.
    char bytes[4] = {'a', 'b', 'c', 'd'};
    COPYDATASTRUCT data{0, sizeof bytes, bytes};
    EXPECT_EQ(SendMessageA(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1);
    EXPECT_EQ(client.received, "abcd");
    SendMessageA(hwnd, WM_TIMER, 16, 0);
    EXPECT_EQ(engine.timers, std::vector<uintptr_t>{16});
    SendMessageA(hwnd, 0x7777, 0, 0);
    EXPECT_EQ(engine.softphone_messages, 1);
}

TEST_F(EngineTest, SuspendQueryDeniedShowsOneBox) {
    int boxes = 0;
    // Answers the message box in place of a user, who would otherwise have to close it before
    // SendMessageA could return.
    mirel::desktop::SetResponder([&](const mirel::desktop::BoxRequest& r) {
        ++boxes;
        EXPECT_EQ(r.text, "Active session - Power state change request denied !");
        return mirel::desktop::BoxAnswer{IDOK, ""};
    });
    CAgentSettings settings;
    RecordingClient client;
    client.SetConfig(&settings);
    TestEngine engine;
    engine.CreateMessageWindow(&client);
    // No connection bit is set yet, so the suspend is allowed with the answer 1, and no box
    // appears.
    EXPECT_EQ(SendMessageA(engine.GetSafeHwnd(), WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0), 1);
    EXPECT_EQ(boxes, 0);
    // A denial needs both halves: the four low status bits set (0x0F), and a call state in the
    // range that OnPowerBroadcast treats as active.
    client.SetConnectionStatus(0x0F, 0, 0);
    client.Call().SwitchState(CALL_STATUS_INPROGRESS);
    EXPECT_EQ(SendMessageA(engine.GetSafeHwnd(), WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0),
              BROADCAST_QUERY_DENY);
    EXPECT_EQ(boxes, 1);
}

// Follows the warning in two halves. First the client asks the application for the box and sends
// nothing by itself; then the real dialog is shown, and its OK button sends the request to check
// the cables again.
TEST_F(EngineTest, JackSwapBoxIsAnsweredWithACheck) {
    RecordingClient client;
    IMM swap = RecordingClient::Make(MSG_TYPE_HW_EVENT, NOTIFY_JACK_SWAP, 0);
    client.DispatchAdapterMessage(&swap);
    ASSERT_EQ(app_.boxes.size(), 1u);
    EXPECT_EQ(app_.boxes[0], "Mirel Adapter: Line and phone cables are reversed!");
    EXPECT_TRUE(client.Sent().empty());

    CErrorMessageDlg box;
    ASSERT_TRUE(box.Create(0));
    ShowWindow(box.GetSafeHwnd(), SW_HIDE);
    EXPECT_TRUE(box.IsHiddenAfterCreation());
    box.Show("Mirel Adapter", "Line and phone cables are reversed!", &client);
    EXPECT_EQ(box.GetDlgItemText(IDC_ERROR_TEXT), "Line and phone cables are reversed!");
    EXPECT_EQ(GetWindowTextString(box.GetSafeHwnd()), "Mirel Adapter");
    EXPECT_EQ(GetActiveWindow(), box.GetSafeHwnd());
    EXPECT_EQ(GetFocus(), box.GetSafeHwnd());
    EXPECT_NE(box.Render().find("1020 picture \"\" icon=hand"), std::string::npos) << box.Render();
    // Each activation writes the texts again and takes the focus back.
    box.SetDlgItemText(IDC_ERROR_TEXT, "overwritten");
    // A second dialog takes the activation away, so that activating the box again is a real change
    // and brings its activation code to run.
    Dialog other({"Other", {}});
    ASSERT_TRUE(other.Create(0));
    EXPECT_EQ(GetActiveWindow(), other.GetSafeHwnd());
    SetFocus(other.GetSafeHwnd());
    SetActiveWindow(box.GetSafeHwnd());
    EXPECT_EQ(box.GetDlgItemText(IDC_ERROR_TEXT), "Line and phone cables are reversed!");
    EXPECT_EQ(GetFocus(), box.GetSafeHwnd());
    other.DestroyWindow();
    // OK sends one jack-swap record with info 0 and hides the box. The window still exists
    // afterwards, which is why it is destroyed explicitly below.
    ASSERT_TRUE(box.Click(IDOK));
    const std::vector<IMM> sent = client.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, MSG_TYPE_HW_EVENT);
    EXPECT_EQ(sent[0].Message, NOTIFY_JACK_SWAP);
    EXPECT_EQ(sent[0].Info, 0u);
    EXPECT_FALSE(IsWindowVisible(box.GetSafeHwnd()));
    box.DestroyWindow();
}

TEST_F(EngineTest, DialogRetriesTheSoftphoneEvery3000Ms) {
    mirel::registry::TempRegistry registry;
    mirel::clock::UseVirtual();
    {
        int calls = 0;
        // Fails twice and succeeds at the third call. With the first call made during Create, the
        // others fall at 3000 ms and 6000 ms of virtual time.
        CMirelAgentDlg dialog("SOFTWARE\\Adapter", [&] { return ++calls >= 3 ? 1 : 0; });
        EXPECT_TRUE(dialog.NoConfigure());  // no monitor installed
        ASSERT_TRUE(dialog.Create(0));
        EXPECT_EQ(calls, 1);
        const struct {
            int64_t advance_ms;
            // The total number of calls after the step, not the calls made within it. 2999 ms is
            // one short of the interval and leaves the count at 1; the next 1 ms brings it to 2.
            // The last two rows show that a success ends the retries.
            int calls;
        } steps[] = {{2999, 1}, {1, 2}, {3000, 3}, {3000, 3}, {9000, 3}};
        for (const auto& s : steps) {
            // Advance takes nanoseconds, so 2999 ms become 2,999,000,000. Moving the clock only
            // makes the timer due; Pump then lets its message run.
            mirel::clock::Advance(s.advance_ms * 1'000'000);
            Pump();
            EXPECT_EQ(calls, s.calls) << s.advance_ms;
        }
        dialog.DestroyWindow();
    }
    mirel::clock::UseReal();
}

TEST_F(EngineTest, DialogLogListCopyDataAndSave) {
    mirel::registry::TempRegistry registry;
    CAgentSettings settings;
    CMirelAgentDlg dialog("SOFTWARE\\Adapter", [] { return 1; });
    dialog.SetSettings(&settings);
    ASSERT_TRUE(dialog.Create(0));
    Pump();
    // Without the user interface the window hides and takes no line.
    EXPECT_FALSE(IsWindowVisible(dialog.GetSafeHwnd()));
    dialog.AddLogLine("hidden", DIR_AGENT);
    EXPECT_TRUE(dialog.LogLines().empty());
    // The dialog reads the settings through the pointer it was given, so the change takes effect
    // for the next line without another call.
    settings.UiEnable = 1;
    dialog.AddLogLine("from the state machine", DIR_FROM_SM);
    dialog.AddLogLine(std::string(300, 'z').c_str(), DIR_TO_SOFTPHONE);
    // The 300 letters are cut to 128, and the tag "[AG-->SP]==>" adds 12 characters. The extent is
    // thus 140 character widths plus 3.
    EXPECT_EQ(dialog.HorizontalExtent(), (12 + 128) * mirel::desktop::kCharWidth + 3);
    // A line from another thread arrives once the dialog takes its messages.
    std::thread([&] { dialog.AddLogLine("other thread", DIR_FROM_SOFTPHONE); }).join();
    // The thread has been joined, so its line is surely queued, yet the list still holds two lines
    // until this thread pumps its messages.
    EXPECT_EQ(dialog.LogLines().size(), 2u);
    Pump();
    EXPECT_EQ(dialog.LogLines(), (std::vector<std::string>{"[SM-->AG]==>from the state machine",
                                                           "[AG-->SP]==>" + std::string(128, 'z'),
                                                           "[SP-->AG]==>other thread"}));
    // The events list keeps its extent to its longest line.
    dialog.SendDlgItemMessage(IDC_EVENTS_LIST, LB_DELETESTRING, 1, 0);
    EXPECT_EQ(dialog.HorizontalExtent(),
              static_cast<int>(std::string("[SM-->AG]==>from the state machine").size()) *
                      mirel::desktop::kCharWidth +
                  3);

    // An unterminated record is printed within its length.
    LogCapture log;
    char bytes[5] = {'h', 'e', 'l', 'l', 'o'};
    // The length says 3 of the 5 bytes, so the log must show "hel" and nothing of the rest.
    COPYDATASTRUCT data{0, 3, bytes};
    SendMessageA(dialog.GetSafeHwnd(), WM_COPYDATA, 0x00420001, reinterpret_cast<LPARAM>(&data));
    EXPECT_TRUE(log.Has("text: hel\n"));
    EXPECT_TRUE(log.Has("Other, 0x420001\n"));

    // Send without an engine only logs; the command stays in the list.
    dialog.Type(IDC_COMMAND_COMBO, "call 123");
    ASSERT_TRUE(dialog.Click(IDC_SEND));
    EXPECT_TRUE(log.Has("Message Window does not exsist!"));
    TestEngine engine;
    dialog.SetMessageEngine(&engine);
    ASSERT_TRUE(dialog.Click(IDC_SEND));
    ASSERT_EQ(engine.dispatched.size(), 1u);
    // The text has 8 characters; the ninth byte is the terminating NUL, which the dialog counts in
    // the record's length.
    EXPECT_EQ(engine.dispatched[0], std::string("call 123", 9));

    // Save: cancelled writes nothing; confirmed writes the header and lines.
    const std::string path = registry.dir() + "/saved.log";
    // Captured by reference, so the one responder first cancels the file dialog and later confirms
    // it.
    bool confirm = false;
    mirel::desktop::SetResponder([&](const mirel::desktop::BoxRequest& r) {
        EXPECT_EQ(r.kind, mirel::desktop::BoxRequest::kFileSave);
        EXPECT_EQ(r.caption, "Save log file as");
        return mirel::desktop::BoxAnswer{confirm ? IDOK : IDCANCEL, path};
    });
    ASSERT_TRUE(dialog.Click(IDC_SAVE));
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    confirm = true;
    ASSERT_TRUE(dialog.Click(IDC_SAVE));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // A search backwards from position 0 can match only at the start, so this checks that the file
    // begins with the header.
    EXPECT_EQ(text.str().rfind("MirelAgent Log file, Created on: ", 0), 0u);
    EXPECT_NE(text.str().find("\n\n[SM-->AG]==>from the state machine\n"), std::string::npos);
    EXPECT_NE(text.str().find("==>>call 123\n"), std::string::npos);
    dialog.DestroyWindow();
}

// Lines from another thread while the dialog closes: the thread posts to
// the window only while it is there, and what it queues after is dropped.
TEST_F(EngineTest, DialogClosedWhileAnotherThreadLogs) {
    DialogWithItsUi shown;
    CMirelAgentDlg& dialog = shown.dialog;
    ASSERT_TRUE(dialog.Create(0));
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    // Set when the thread leaves its loop, so that the wait below cannot spin on if the thread
    // should end before ten lines are counted.
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            dialog.AddLogLine("other thread", DIR_FROM_SOFTPHONE);
            lines.fetch_add(1);
        }
        done = true;
    });
    while (lines.load() < 10 && !done.load()) std::this_thread::yield();
    // Closes the window while the other thread is still in its loop; the ten lines waited for
    // above show that it had really begun to log.
    dialog.DestroyWindow();
    const int at_close = lines.load();
    stop = true;
    other.join();
    EXPECT_GE(at_close, 10);
    Pump();
    EXPECT_EQ(dialog.GetSafeHwnd(), static_cast<HWND>(0));
}

// The program icon is the window's; minimised, the window paints it in its
// middle, and it is the icon dragged.
TEST_F(EngineTest, DialogShowsItsIconWhileMinimised) {
    DialogWithItsUi shown;
    CMirelAgentDlg& dialog = shown.dialog;
    ASSERT_TRUE(dialog.Create(0));
    // The window answers the drag query with its icon, 100, the same number that the rendered
    // title and the minimised painting show.
    EXPECT_EQ(SendMessageA(dialog.GetSafeHwnd(), WM_QUERYDRAGICON, 0, 0), 100);
    mirel::desktop::PaintPending();
    EXPECT_EQ(dialog.Render().rfind("dialog \"MirelAgent\" icon=100\n", 0), 0u);
    EXPECT_EQ(dialog.Render().find("  paint "), std::string::npos);
    ShowWindow(dialog.GetSafeHwnd(), SW_MINIMIZE);
    mirel::desktop::PaintPending();
    EXPECT_NE(dialog.Render().find("  paint icon=100 at 0,0\n"), std::string::npos)
        << dialog.Render();
    ShowWindow(dialog.GetSafeHwnd(), SW_RESTORE);
    mirel::desktop::PaintPending();
    EXPECT_EQ(dialog.Render().find("  paint "), std::string::npos);
    dialog.DestroyWindow();
}

TEST(AgentLogFile, HeaderInTheSystemsWords) {
    // Compares the first line alone; weekday and month must be written out as names.
    const std::string path = ::testing::TempDir() + "/agent-header.log";
    // 2026-12-14 12:00 UTC is a Monday in any time zone within a half day.
    ASSERT_TRUE(CMirelAgentDlg::WriteLogFile(path, {"a", "b"}, 1797249600));
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find("Created on: Monday, December 14, 2026"), std::string::npos) << first;
}

}  // namespace
