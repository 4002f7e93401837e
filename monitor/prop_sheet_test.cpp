#include "monitor/prop_sheet.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/registry.h"
#include "common/softphone_type.h"
#include "monitor/agent_supervisor.h"
#include "monitor/drv_event_analyser.h"
#include "monitor/monitor_resources.h"
#include "monitor/monitor_test_support.h"
#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/shell_tray.h"
#include "platform/win32/registry_test_support.h"
#include "protocol/imm_codes.h"

namespace {

using mirel::registry::TempRegistry;
using monitor_testing::kAdapterKey;
using monitor_testing::TestAdapter;

struct CustomerMessage {
    LPARAM code;
    WPARAM wparam;
    uintptr_t copy_kind;
    std::vector<uint8_t> data;
};
std::vector<CustomerMessage> g_customer;

LRESULT CustomerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    static const UINT event = RegisterWindowMessageA("MirelEventWindowsMessage");
    if (message == event) g_customer.push_back({lparam, wparam, 0, {}});
    if (message == WM_COPYDATA) {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        const auto* bytes = static_cast<const uint8_t*>(cds->lpData);
        g_customer.push_back({-1, wparam, cds->dwData, {bytes, bytes + cds->cbData}});
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

using mirel::desktop::testing::Pump;

IMM Event(uint32_t type, uint32_t message, uint32_t info) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = type;
    imm.Message = message;
    imm.Info = info;
    return imm;
}

class SheetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(adapter_.Start());
        uint8_t type[8] = {};
        CSoftPhoneTypeMask mask(type);
        mask.SetSupported(8);
        mask.Select(8);
        WriteSettingBytes(kAdapterKey, AdapterSettingId::SoftPhoneType, type, 8);
        device_ = std::make_unique<CMirelDevice>(0, APM_APP_ID_MONITOR);
        mirel::clock::UseVirtual(0);
        // The sheet waits up to 2.1 s for the service's adapter information.
        std::atomic<bool> built{false};
        std::thread clock([&] {
            while (!built) mirel::clock::Advance(10'000'000);
        });
        LogCapture log;
        sheet_ = std::make_unique<CPropSheet>("Mirel Agent configuration", device_.get(), 7);
        built = true;
        clock.join();
        agent_before_window_ = AgentStarted(log);
        device_->AttachLink(sheet_.get());
        ASSERT_TRUE(sheet_->Create(0));
        agent_with_window_ = AgentStarted(log);
        WNDCLASSA wc{};
        wc.lpfnWndProc = CustomerProc;
        wc.lpszClassName = "CustomerWindow";
        RegisterClassA(&wc);
        customer_ = CreateWindowExA(0, "CustomerWindow", "customer", 0, 0, 0, 0, 0, 0, nullptr,
                                    nullptr, nullptr);
        g_customer.clear();
        Pump();
    }
    void TearDown() override {
        DestroyWindow(customer_);
        sheet_->DestroyWindow();
        sheet_.reset();
        device_.reset();
        mirel::clock::UseReal();
    }
    void Feed(const IMM& imm) {
        IMM copy = imm;
        DrvEventAnalayser::Card(&copy, sizeof copy, sheet_.get());
        Pump();
    }
    // Whether the sheet started the agent, or tried to (no agent is
    // installed here).
    static bool AgentStarted(LogCapture& log) {
        for (const std::string& line : log.Lines()) {
            if (line.rfind("Agent (", 0) == 0 || line.rfind("Failed to run Agent (", 0) == 0)
                return true;
        }
        return false;
    }
    std::string Tip() {
        auto icons = mirel::desktop::TrayIcons();
        return icons.empty() ? "<none>" : icons[0].tip;
    }
    HICON Image() {
        auto icons = mirel::desktop::TrayIcons();
        return icons.empty() ? 0 : icons[0].icon;
    }
    // An agent of the monitor's (an application manager of the agent's id)
    // in a process of its own, stopped (SIGSTOP); null when it did not start.
    static std::unique_ptr<mirel::desktop::testing::ChildProcess> StoppedAgent() {
        auto agent = std::make_unique<mirel::desktop::testing::ChildProcess>(
            std::vector<std::string>{mirel::desktop::testing::TestProgram("app_peer"),
                                     std::to_string(APM_APP_ID_AGENT)});
        if (agent->ReadLine() != "ready 0" || !agent->Stop()) return nullptr;
        return agent;
    }
    void Register() {
        SendMessageA(sheet_->GetSafeHwnd(), RegisterWindowMessageA("MirelEventWindowsMessage"),
                     customer_, CustomerRegister);
    }

    TempRegistry registry_;
    TestAdapter adapter_;
    std::unique_ptr<CMirelDevice> device_;
    std::unique_ptr<CPropSheet> sheet_;
    HWND customer_ = 0;
    bool agent_before_window_ = false;
    bool agent_with_window_ = false;
};

struct EventCase {
    const char* what;
    IMM imm;
    uint32_t status;
    uint32_t icon_index;
    HICON image;
    bool call;
    const char* tip;
    std::vector<std::pair<LPARAM, WPARAM>> posts;  // (code, wParam) to the customer
};

// The agent announces itself to the sheet's window once, as it starts: it
// is started once that window is there, not while the sheet is being built.
TEST_F(SheetTest, TheAgentIsStartedOnceTheWindowIsThere) {
    EXPECT_FALSE(agent_before_window_);
    EXPECT_TRUE(agent_with_window_);
}

TEST_F(SheetTest, DriverEventsDriveStatusTrayPagesAndCustomer) {
    EXPECT_EQ(Tip(), "Halvern Device Not Present");
    EXPECT_EQ(Image(), IDI_TRAY_NO_DEVICE);
    Register();
    // Registration sends the softphone name record (32 bytes).
    ASSERT_EQ(g_customer.size(), 1u);
    EXPECT_EQ(g_customer[0].copy_kind, CustomerSoftphoneName);
    ASSERT_EQ(g_customer[0].data.size(), 32u);
    EXPECT_STREQ(reinterpret_cast<const char*>(g_customer[0].data.data()), "TAM");
    g_customer.clear();

    const EventCase cases[] = {
        {"open",
         Event(1, NOTIFY_OPEN_DEVICE, 0),
         3,
         1,
         IDI_TRAY_DISCONNECTED,
         false,
         "TAM Disconnected",
         {}},
        {"connected",
         Event(3, NotifyAgentStatus, 1),
         7,
         2,
         IDI_TRAY_CONNECTED,
         false,
         "TAM Connected",
         {{-1, 0}}},  // the name record again
        {"off hook",
         Event(1, NOTIFY_HOOK_STATE, 0),
         23,
         3,
         IDI_TRAY_OFF_HOOK,
         false,
         "TAM Connected",
         {{CustomerEventHookState, 0}}},
        {"irrelevant is on hook",
         Event(1, NOTIFY_HOOK_STATE, 2),
         7,
         2,
         IDI_TRAY_CONNECTED,
         false,
         "TAM Connected",
         {{CustomerEventHookState, 2}}},
        {"line rings",
         Event(1, NOTIFY_PSTN_RING, 0),
         7,
         2,
         IDI_TRAY_CONNECTED,
         false,
         "TAM Connected",
         {{CustomerEventRing, 0}}},
        {"voip state",
         Event(1, NOTIFY_VOIP_STATE, 1),
         7,
         2,
         IDI_TRAY_CONNECTED,
         false,
         "TAM Connected",
         {{CustomerEventVoipState, 1}}},
        {"key",
         Event(1, NOTIFY_PHONE_DTMF_KEY, '5'),
         7,
         2,
         IDI_TRAY_CONNECTED,
         false,
         "TAM Connected",
         {{CustomerEventPhoneKey, '5'}}},
        {"routing",
         Event(0, CALL_STATUS_ROUTING, 0),
         7,
         2,
         IDI_TRAY_CONNECTED,
         true,
         "TAM Connected",
         {}},
        {"answered",
         Event(0, CALL_STATUS_INPROGRESS, 0),
         7,
         3,
         IDI_TRAY_OFF_HOOK,
         true,
         "TAM Connected",
         {{CustomerEventCallState, 0}}},
        {"held",
         Event(0, CALL_STATUS_LOCALHOLD, 0),
         7,
         3,
         IDI_TRAY_OFF_HOOK,
         true,
         "TAM Connected",
         {}},
        {"finished",
         Event(0, CALL_STATUS_FINISHED, 0),
         7,
         2,
         IDI_TRAY_CONNECTED,
         false,
         "TAM Connected",
         {{CustomerEventCallState, 9}}},
        {"ivr", Event(7, IVR_START, 0), 7, 2, IDI_TRAY_CONNECTED, true, "TAM Connected", {}},
        {"ivr ends",
         Event(7, IVR_TERMINATE, 0),
         7,
         2,
         IDI_TRAY_CONNECTED,
         false,
         "TAM Connected",
         {}},
        {"status 6",
         Event(3, NotifyAgentStatus, 6),
         3,
         1,
         IDI_TRAY_DISCONNECTED,
         false,
         "TAM Disconnected",
         {}},
        {"ignored",
         Event(0, CALL_STATUS_CANCELLED, 0),
         3,
         1,
         IDI_TRAY_DISCONNECTED,
         false,
         "TAM Disconnected",
         {}},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.what);
        g_customer.clear();
        Feed(c.imm);
        EXPECT_EQ(sheet_->Status(), c.status);
        EXPECT_EQ(sheet_->IconIndex(), c.icon_index);
        EXPECT_EQ(Image(), c.image);
        EXPECT_EQ(sheet_->CallActive(), c.call);
        EXPECT_EQ(Tip(), c.tip);
        std::vector<std::pair<LPARAM, WPARAM>> posts;
        for (const CustomerMessage& m : g_customer) posts.emplace_back(m.code, m.wparam);
        EXPECT_EQ(posts, c.posts);
        // Pages follow the call state; OK only without a call.
        EXPECT_EQ(IsWindowEnabled(sheet_->GeneralPage().GetDlgItem(143)) != FALSE, !c.call);
        EXPECT_EQ(IsWindowEnabled(sheet_->GetDlgItem(IDOK)) != FALSE, !c.call);
    }
}

TEST_F(SheetTest, RingingBlinksEveryHalfSecondUntilTheCallEnds) {
    Feed(Event(1, NOTIFY_OPEN_DEVICE, 0));
    Feed(Event(3, NotifyAgentStatus, 1));
    Register();
    g_customer.clear();
    IMM ring = Event(0, CALL_STATUS_RINGING, 0);
    std::strcpy(ring.Str1, "0123456789");
    std::memset(ring.Str2, 'N', sizeof ring.Str2);  // a name filling its field
    std::strcpy(ring.Str3, "02090705");
    Feed(ring);
    EXPECT_TRUE(sheet_->CallActive());
    // The code is posted, the record sent: the record arrives first.
    ASSERT_EQ(g_customer.size(), 2u);
    EXPECT_EQ(g_customer[1].code, CustomerEventRing);
    EXPECT_EQ(g_customer[1].wparam, 1u);
    EXPECT_EQ(g_customer[0].copy_kind, CustomerCallerInfo);
    ASSERT_EQ(g_customer[0].data.size(), 96u);
    const uint8_t* record = g_customer[0].data.data();
    EXPECT_STREQ(reinterpret_cast<const char*>(record), "0123456789");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 32)), std::string(31, 'N'));
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 64), "02090705");
    // The same record as an independent reader unpacks it.
    const std::string file = registry_.dir() + "/caller.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(record), static_cast<std::streamsize>(96));
    const char* source = getenv("MIREL_SOURCE_DIR");
    const std::string check = "/usr/bin/python3 " + std::string(source != nullptr ? source : ".") +
                              "/monitor/caller_record_check.py " + file + " 0123456789 " +
                              std::string(31, 'N') + " 02090705";
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
    std::remove(file.c_str());

    std::vector<HICON> seen;
    for (int i = 0; i < 4; ++i) {
        mirel::clock::Advance(499'000'000);
        Pump();
        const HICON before = Image();
        mirel::clock::Advance(1'000'000);
        Pump();
        EXPECT_NE(Image(), before) << "tick " << i;
        seen.push_back(Image());
    }
    EXPECT_EQ(seen, (std::vector<HICON>{IDI_TRAY_OFF_HOOK, IDI_TRAY_CONNECTED, IDI_TRAY_OFF_HOOK,
                                        IDI_TRAY_CONNECTED}));
    // The call ends without being answered: the blink stops.
    Feed(Event(0, CALL_STATUS_FINISHED, 0));
    const HICON after = Image();
    EXPECT_EQ(after, IDI_TRAY_CONNECTED);
    mirel::clock::Advance(2'000'000'000);
    Pump();
    EXPECT_EQ(Image(), after);
}

// A second monitor's bring-to-front: the sheet stays where it is and as
// large, shows and takes the focus.
TEST_F(SheetTest, BroughtToTheFrontInItsPlace) {
    const HWND sheet = sheet_->GetSafeHwnd();
    ASSERT_TRUE(MoveWindow(sheet, 30, 40, 300, 200, FALSE));
    SetFocus(0);
    SendMessageA(sheet, sheet_->RegisterChannelMessage(), 0, MonitorNotifyBringToFront);
    RECT place{};
    ASSERT_TRUE(GetWindowRect(sheet, &place));
    EXPECT_EQ(place.left, 30);
    EXPECT_EQ(place.top, 40);
    EXPECT_EQ(place.right, 330);
    EXPECT_EQ(place.bottom, 240);
    EXPECT_EQ(GetFocus(), sheet);
}

// The adapter pulled out in a ringing call (the driver and the service each
// report it gone: three closes in all): the tray shows it gone at once, the
// blink with it, and the events after the closes go on being handled; the
// agent is stopped (the adapter key forgotten) 5 s after the first close.
TEST_F(SheetTest, AdapterPulledOutShowsAtOnceAndStopsTheAgentFiveSecondsLater) {
    Feed(Event(1, NOTIFY_OPEN_DEVICE, 0));
    Feed(Event(3, NotifyAgentStatus, 1));
    Feed(Event(0, CALL_STATUS_RINGING, 0));
    ASSERT_EQ(sheet_->Status(), 7u);
    ASSERT_EQ(device_->GetAdapterKey(), kAdapterKey);
    adapter_.SetPresent(false);
    for (int i = 0; i < 3; ++i) Feed(Event(1, NOTIFY_CLOSE_DEVICE, 0));
    EXPECT_EQ(sheet_->Status(), 5u);
    EXPECT_EQ(Tip(), "Halvern Device Not Present");
    EXPECT_EQ(Image(), IDI_TRAY_NO_DEVICE);
    Feed(Event(1, NOTIFY_HOOK_STATE, 0));
    EXPECT_EQ(sheet_->Status(), 5u | kStatusOffHook);
    mirel::clock::Advance(4'999'000'000);
    Pump();
    EXPECT_EQ(Image(), IDI_TRAY_NO_DEVICE);  // no blink
    EXPECT_EQ(device_->GetAdapterKey(), kAdapterKey);
    mirel::clock::Advance(1'000'000);
    Pump();
    EXPECT_EQ(Tip(), "Halvern Device Not Present");
    mirel::clock::UseReal();                  // the enumerator's budget runs on the clock
    EXPECT_EQ(device_->GetAdapterKey(), "");  // forgotten, and not found again
}

// The adapter back, after the closes' 5 s (the agent stopped then) or
// before them (the agent stopped first): its return shows at once, and no
// close left over changes anything later.
TEST_F(SheetTest, AdapterBackShowsAtOnce) {
    const struct {
        int closes;
        int64_t back_ms;
    } cases[] = {{3, 5500}, {1, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.closes) + " closes, back after " + std::to_string(c.back_ms) +
                     " ms");
        Feed(Event(1, NOTIFY_OPEN_DEVICE, 0));
        for (int i = 0; i < c.closes; ++i) Feed(Event(1, NOTIFY_CLOSE_DEVICE, 0));
        EXPECT_EQ(Tip(), "Halvern Device Not Present");
        mirel::clock::Advance(c.back_ms * 1'000'000);
        Pump();
        // The adapter key forgotten with the agent's stop is looked up again,
        // on the clock.
        std::atomic<bool> fed{false};
        std::thread clock([&] {
            while (!fed) mirel::clock::Advance(10'000'000);
        });
        Feed(Event(1, NOTIFY_OPEN_DEVICE, 0));
        fed = true;
        clock.join();
        EXPECT_EQ(sheet_->Status(), 3u);
        EXPECT_EQ(Tip(), "TAM Disconnected");
        mirel::clock::Advance(20'000'000'000);
        Pump();
        EXPECT_EQ(sheet_->Status(), 3u);
        EXPECT_EQ(Tip(), "TAM Disconnected");
    }
}

// A softphone type that chooses none as the agent reads it (absent, of
// another size or type, damaged, or eight bytes selecting none) names none
// in the tooltip: the agent drives none.
TEST_F(SheetTest, TooltipWithoutASoundSoftphoneType) {
    Feed(Event(1, NOTIFY_OPEN_DEVICE, 0));
    const AdapterSetting& row = GetAdapterSetting(AdapterSettingId::SoftPhoneType);
    CRegistry reg(HKEY_LOCAL_MACHINE, kAdapterKey);
    const char* subkey = *row.subkey ? row.subkey : nullptr;
    struct Case {
        std::vector<uint8_t> bytes;  // none: absent
        bool text;                   // stored as text (REG_SZ)
        const char* tip;
    } cases[] = {
        {{}, false, " Disconnected"},
        {{1, 2, 3, 4}, false, " Disconnected"},
        {{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, false, " Disconnected"},
        {{'S', 'K', 'Y', 'P', 'E', 0}, true, " Disconnected"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, false, " Disconnected"},
        {{0x00, 0x00, 0x00, 0xc0, 0x4e, 0, 0, 0}, false, "SKYPE Disconnected"},  // slot 0 chosen
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        reg.DeleteValue(row.name, subkey);
        const DWORD size = static_cast<DWORD>(c.bytes.size());
        if (c.text) {
            reg.WriteString(row.name, reinterpret_cast<const char*>(c.bytes.data()), size, subkey);
        } else if (size > 0) {
            WriteSettingBytes(kAdapterKey, AdapterSettingId::SoftPhoneType, c.bytes.data(), size);
        }
        sheet_->UpdateConnectionStatus(0, 0, true);
        EXPECT_EQ(Tip(), c.tip);
    }
}

TEST_F(SheetTest, TrayMenuOffersOnlyExitWithoutTheAdapter) {
    std::vector<std::string> menus;
    mirel::desktop::SetResponder([&](const mirel::desktop::BoxRequest& r) {
        menus.push_back(r.text + "default=" + std::to_string(r.buttons));
        return mirel::desktop::BoxAnswer{0, ""};
    });
    const HWND tray = sheet_->Tray()->GetSafeHwnd();
    SendMessageA(tray, kTrayCallbackMessage, IDR_TRAY_MENU, WM_RBUTTONUP);
    Feed(Event(1, NOTIFY_OPEN_DEVICE, 0));
    SendMessageA(tray, kTrayCallbackMessage, IDR_TRAY_MENU, WM_RBUTTONUP);
    mirel::desktop::SetResponder(nullptr);
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(menus[0], "32775\tE&xit\ndefault=0");
    EXPECT_EQ(menus[1], "32771\tAbout\n32773\t&Configure\n-\n32775\tE&xit\ndefault=32773");
}

// Stops the agent while another thread sends the sheet's window message
// (lparam with it) once the monitor waits on the clock for the agent's end;
// whether the monitor took it while it waited: answered, or taken() holds
// (a message whose handling waits on the clock itself). The clock is moved
// on, whenever something waits on it, only from then on (or once the wait
// for it has run out).
bool SendWhileTheAgentIsAwaited(
    CPropSheet& sheet, UINT message, LPARAM lparam,
    const std::function<bool()>& taken = [] { return false; }) {
    const HWND window = sheet.GetSafeHwnd();
    std::atomic<bool> answered{false}, stopped{false};
    std::thread sender([&] {
        if (!mirel::testing::WaitForClockWaiters()) return;
        SendMessageA(window, message, 0, lparam);
        answered = true;
    });
    bool taken_while_waiting = false;
    std::thread clock([&] {
        taken_while_waiting = mirel::testing::WaitUntil("the waiting monitor to take the message",
                                                        [&] { return answered.load() || taken(); });
        while (!stopped.load()) {
            if (mirel::clock::VirtualWaiterCount() > 0) {
                mirel::clock::Advance(100'000'000);
            } else {
                std::this_thread::yield();
            }
        }
    });
    sheet.StopAgent();
    stopped = true;
    clock.join();
    Pump();  // a send not answered while the monitor waited is answered now
    sender.join();
    return taken_while_waiting;
}

// The agent is asked to quit and does not (stopped): while the monitor
// waits for its end, up to the application manager's 81 pauses, its window
// still answers what is sent to it (the agent's or another program's
// messages), and the wait goes on to its end after that.
TEST_F(SheetTest, TheWindowAnswersWhileTheAgentIsAwaited) {
    const auto agent = StoppedAgent();
    ASSERT_NE(agent, nullptr);
    LogCapture log;
    EXPECT_TRUE(SendWhileTheAgentIsAwaited(*sheet_, WM_NULL, 0));
    EXPECT_TRUE(log.Has("Waiting for Mirel app ID 02 shutdown (81)..."))
        << "the wait was cut short";
}

// A restart asked while the monitor waits for the agent's end (a second
// monitor's -reload, answered meanwhile): the stop under way is its stop,
// and its start is made once the stopped agent has ended, once.
TEST_F(SheetTest, ARestartAskedWhileTheAgentIsAwaitedStartsItOnceItHasEnded) {
    const auto agent = StoppedAgent();
    ASSERT_NE(agent, nullptr);
    LogCapture log;
    const auto starts = [&] {
        const std::vector<std::string> lines = log.Lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("Agent (", 0) == 0 || line.rfind("Failed to run Agent (", 0) == 0;
        });
    };
    // Its handling waits a second on the clock: taken once it has said so.
    const auto taken = [&] { return log.Has("m_WM_APP_MESSAGE_CHANNEL>>>"); };
    EXPECT_TRUE(SendWhileTheAgentIsAwaited(*sheet_, RegisterWindowMessageA(kAppMessageChannel),
                                           MonitorNotifyReload, taken));
    EXPECT_EQ(starts(), 0) << "started beside the agent asked to quit";
    // It goes on, takes the quit and ends; the sheet's timer finds its end.
    ASSERT_EQ(kill(agent->Pid(), SIGCONT), 0);
    EXPECT_EQ(agent->Wait(), 0);
    EXPECT_TRUE(mirel::testing::WaitUntil("the start after the agent's end", [&] {
        mirel::clock::Advance(kAgentEndPeriodMs * 1'000'000LL);
        Pump();
        return starts() > 0;
    }));
    for (int i = 0; i < 4; ++i) {
        mirel::clock::Advance(kAgentEndPeriodMs * 1'000'000LL);
        Pump();
    }
    EXPECT_EQ(starts(), 1);
}

// Driver events keep arriving on another thread while the sheet's window
// goes: none may touch the window being torn down, and none handled after.
TEST_F(SheetTest, EventsArrivingWhileTheWindowGoes) {
    std::atomic<bool> stop{false};
    std::atomic<int> fed{0};
    CPropSheet* sheet = sheet_.get();
    std::thread dispatcher([&] {
        while (!stop) {
            IMM imm = Event(1, NOTIFY_HOOK_STATE, fed++ % 2);
            DrvEventAnalayser::Card(&imm, sizeof imm, sheet);
        }
    });
    ASSERT_TRUE(mirel::testing::WaitUntil("100 events fed", [&] { return fed >= 100; }));
    const uint32_t status = sheet_->Status();
    sheet_->DestroyWindow();
    const int after_destroy = fed;
    EXPECT_TRUE(mirel::testing::WaitUntil("100 more events fed",
                                          [&] { return fed >= after_destroy + 100; }));
    stop = true;
    dispatcher.join();
    Pump();
    EXPECT_EQ(sheet_->Status(), status);  // nothing handled once the window is gone
}

TEST(PageMask, CommandLines) {
    EXPECT_EQ(PageMaskFromCommandLine(""), 7u);
    EXPECT_EQ(PageMaskFromCommandLine("-rec"), 4u);
    EXPECT_EQ(PageMaskFromCommandLine("-cfg -cfw"), 3u);
    EXPECT_EQ(PageMaskFromCommandLine("x-cfwy"), 2u);
    EXPECT_EQ(PageMaskFromCommandLine("-reload"), 7u);
}

}  // namespace
