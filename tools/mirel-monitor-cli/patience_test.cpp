// mirel-monitor-cli against a monitor that turns busy in the middle of a
// command: the command ends within the tool's patience all the same.
//
// This test binary plays the monitor: its application manager's window, a
// tray icon whose right click tracks the tray menu, and dialogs, answered
// on a thread of their own. Taking "Configure" from the menu shows the
// configuration, and the monitor's thread is then held (as by a wait for its
// agent) before it answers; the tool, which sees the new dialog, asks it to
// show itself.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "common/app_manager.h"
#include "platform/clock/wait_test_support.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/dialog.h"
#include "platform/desktop/menu.h"
#include "platform/desktop/shell_tray.h"
#include "platform/desktop/window.h"

namespace {

constexpr UINT kTrayId = 225;  // as the monitor's
constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kEnd = WM_APP + 2;
constexpr UINT kMenuId = 600;
constexpr UINT kConfigure = 601;

mirel::testing::Gate* g_busy = nullptr;
Dialog* g_configuration = nullptr;

// Shows the configuration once "Configure" is taken from the menu, then
// holds the thread before the answer goes back.
std::string HeldAfterConfigure(HWND hwnd, const std::string& request) {
    std::string answer = mirel::desktop::DialogInspector(hwnd, request);
    if (request == "answer Configure") {
        g_configuration->Create();
        ShowWindow(g_configuration->GetSafeHwnd(), SW_SHOW);
        g_busy->Pass();
    }
    return answer;
}

LRESULT MonitorProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == kTrayCallback && l == WM_RBUTTONUP) {
        HMENU bar = LoadMenuA(nullptr, kMenuId);
        TrackPopupMenu(GetSubMenu(bar, 0), TPM_LEFTALIGN | TPM_LEFTBUTTON, 0, 0, 0, hwnd, nullptr);
        DestroyMenu(bar);
        return 0;
    }
    if (message == kEnd) PostQuitMessage(0);
    return DefWindowProcA(hwnd, message, w, l);
}

// The monitor's thread: its window and tray icon, then its loop until kEnd.
void RunMonitor(std::promise<HWND>* made) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = MonitorProc;
    wc.lpszClassName = "PatienceMonitor";
    RegisterClassA(&wc);
    RegisterMenuResource(kMenuId, {{kConfigure, "&Configure"}});
    Dialog configuration(DialogTemplate{"Configuration", {{IDOK, ControlKind::kPushButton, "OK"}}});
    g_configuration = &configuration;
    const HWND window =
        CreateWindowExA(0, "PatienceMonitor", MirelAppManager::AppName(APM_APP_ID_MONITOR).c_str(),
                        0, 0, 0, 1, 1, 0, nullptr, nullptr, nullptr);
    NOTIFYICONDATAA icon{sizeof icon,   window, kTrayId, NIF_MESSAGE | NIF_TIP,
                         kTrayCallback, 0,      "tip"};
    Shell_NotifyIconA(NIM_ADD, &icon);
    mirel::desktop::SetInspector(HeldAfterConfigure);
    made->set_value(window);
    MSG msg;
    while (GetMessageA(&msg, 0, 0, 0)) mirel::desktop::RunMessage(&msg);
    Shell_NotifyIconA(NIM_DELETE, &icon);
    configuration.DestroyWindow();
    DestroyWindow(window);
}

// "menu Configure" while the monitor, having shown the configuration, is
// held before its answer: the tool ends within its 20 s, saying that the
// monitor is still busy.
TEST(MonitorCliPatience, ACommandEndsWithinItsPatienceWhenTheMonitorTurnsBusyMidway) {
    mirel::desktop::testing::PrivatePipeDir();
    // The dialog layer installs its inspector with its first dialog: here,
    // before the monitor's own.
    Dialog first(DialogTemplate{"First", {}});
    first.Create();
    first.DestroyWindow();
    mirel::testing::Gate busy;
    g_busy = &busy;
    std::promise<HWND> made;
    std::thread monitor(RunMonitor, &made);
    const HWND window = made.get_future().get();

    std::string said;
    int status = -1;
    {
        mirel::desktop::testing::ChildProcess tool(
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", MIREL_MONITOR_CLI, "menu", "Configure"});
        for (std::string line; !(line = tool.ReadLine()).empty();) said += line + "\n";
        status = tool.Wait();
    }
    EXPECT_TRUE(busy.Entered());
    busy.Open();
    PostMessageA(window, kEnd, 0, 0);
    monitor.join();
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("error: the monitor is still busy after 20 s: "), std::string::npos)
        << said;
}

}  // namespace
