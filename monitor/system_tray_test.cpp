// The tray icon as the shell and the user meet it: a system without a tray,
// long tips, the shell starting again, the menu and the default command,
// and windows hidden into the tray and brought back.
#include "monitor/system_tray.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/icon.h"
#include "platform/win32/os_version.h"

namespace {

constexpr UINT kCallback = WM_APP + 7;
constexpr UINT kMenuId = 131;

using mirel::desktop::testing::Pump;

// A window that keeps the commands it gets.
std::vector<WPARAM> g_commands;
LRESULT TargetProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COMMAND) g_commands.push_back(wparam);
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

class SystemTrayTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mirel::desktop::testing::PrivatePipeDir();
        WNDCLASSA wc{};
        wc.lpfnWndProc = TargetProc;
        for (const char* name :
             {"TrayTarget", "Shell_TrayWnd", "TrayNotifyWnd", "TrayClockWClass"}) {
            wc.lpszClassName = name;
            RegisterClassA(&wc);
        }
        RegisterMenuResource(kMenuId, {{1001, "&Open"}, {0, nullptr}, {1002, "E&xit"}});
    }
    void TearDown() override {
        for (HWND w : windows_) DestroyWindow(w);
        g_commands.clear();
        mirel::desktop::SetShellRunning(true);
        Pump();
    }
    HWND Window(const char* title, DWORD style = WS_POPUP | WS_VISIBLE) {
        const HWND w = CreateWindowExA(0, "TrayTarget", title, style, 40, 50, 200, 100, 0, nullptr,
                                       nullptr, nullptr);
        windows_.push_back(w);
        return w;
    }
    static std::vector<mirel::desktop::TrayIcon> Icons() { return mirel::desktop::TrayIcons(); }

    std::vector<HWND> windows_;
};

TEST_F(SystemTrayTest, BelowVersionFourThereIsNoTrayAndEveryCallDoesNothing) {
    mirel::win32::ReportedVersion nt351;
    nt351.major = 3;
    nt351.minor = 51;
    mirel::win32::SetReportedVersion(&nt351);
    CSystemTray tray;
    EXPECT_FALSE(tray.Create(0, kCallback, "tip", 101, kMenuId, FALSE));
    mirel::win32::SetReportedVersion(nullptr);
    EXPECT_FALSE(tray.IsEnabled());
    EXPECT_FALSE(tray.ShowIcon());
    EXPECT_FALSE(tray.UnhideIcon());
    EXPECT_FALSE(tray.HideIcon());
    EXPECT_FALSE(tray.RemoveIcon());
    EXPECT_FALSE(tray.SetIcon(102));
    EXPECT_FALSE(tray.SetStandardIcon(IDI_HAND));
    EXPECT_FALSE(tray.SetTooltipText("other"));
    EXPECT_FALSE(tray.SetCallbackMessage(kCallback + 1));
    EXPECT_FALSE(tray.SetTargetWnd(Window("target")));
    EXPECT_FALSE(tray.SetMenuDefaultItem(0, TRUE));
    EXPECT_FALSE(tray.SetIconList(101, 104));
    EXPECT_FALSE(tray.Animate(500, 2));
    EXPECT_EQ(tray.GetIcon(), 0u);
    EXPECT_EQ(tray.GetTooltipText(), "");
    EXPECT_TRUE(Icons().empty());
}

TEST_F(SystemTrayTest, TipsAreCutTo63CharactersAndStockIconsShow) {
    const std::string tip(100, 't');
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(0, kCallback, tip.c_str(), 101, kMenuId, FALSE));
    ASSERT_EQ(Icons().size(), 1u);
    EXPECT_EQ(Icons()[0].tip, tip.substr(0, 63));
    EXPECT_EQ(tray.GetTooltipText(), tip.substr(0, 63));
    const std::string other(100, 'o');
    EXPECT_TRUE(tray.SetTooltipText(other.c_str()));
    EXPECT_EQ(Icons()[0].tip, other.substr(0, 63));
    EXPECT_TRUE(tray.SetStandardIcon(IDI_HAND));
    EXPECT_EQ(Icons()[0].icon, LoadIconA(nullptr, IDI_HAND));
}

// The shell starting again: a shown icon comes back by itself with what it
// showed, a hidden one stays away, and those that could not be added while
// the shell was down (shown, or created) are added now.
TEST_F(SystemTrayTest, IconsComeBackWhenTheShellStartsAgain) {
    CSystemTray shown;
    CSystemTray hidden;
    CSystemTray late;
    ASSERT_TRUE(shown.Create(0, kCallback, "shown", 101, 1, FALSE));
    ASSERT_TRUE(hidden.Create(0, kCallback, "hidden", 102, 2, FALSE));
    ASSERT_TRUE(late.Create(0, kCallback, "late", 103, 3, TRUE));
    EXPECT_TRUE(hidden.HideIcon());
    EXPECT_EQ(Icons().size(), 1u);

    mirel::desktop::SetShellRunning(false);
    EXPECT_TRUE(Icons().empty());
    EXPECT_FALSE(late.ShowIcon());
    CSystemTray created;
    EXPECT_FALSE(created.Create(0, kCallback, "created", 104, 4, FALSE));
    EXPECT_TRUE(created.IsEnabled());
    EXPECT_FALSE(shown.SetTooltipText("changed while away"));  // the shell did not take it
    mirel::desktop::SetShellRunning(true);
    Pump();
    const std::vector<mirel::desktop::TrayIcon> icons = Icons();
    ASSERT_EQ(icons.size(), 3u);
    const std::map<UINT, std::string> tips{{1, "changed while away"}, {3, "late"}, {4, "created"}};
    for (const auto& icon : icons) {
        ASSERT_EQ(tips.count(icon.id), 1u) << icon.id;
        EXPECT_EQ(icon.tip, tips.at(icon.id));
        EXPECT_EQ(icon.icon, 100u + icon.id);
        EXPECT_EQ(icon.callback, kCallback);
    }
}

// The menu and the double-click bring the target to the foreground; the
// double-click runs the default item, here given by position.
TEST_F(SystemTrayTest, MenuAndDoubleClickBringTheTargetToTheFront) {
    const HWND target = Window("target");
    const HWND other = Window("other");
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(0, kCallback, "tip", 101, kMenuId, FALSE));
    ASSERT_TRUE(tray.SetTargetWnd(target));
    ASSERT_TRUE(tray.SetMenuDefaultItem(0, TRUE));
    std::vector<mirel::desktop::BoxRequest> menus;
    mirel::desktop::SetResponder([&](const mirel::desktop::BoxRequest& r) {
        menus.push_back(r);
        return mirel::desktop::BoxAnswer{1002, ""};
    });

    ASSERT_TRUE(SetForegroundWindow(other));
    EXPECT_EQ(SendMessageA(tray.GetSafeHwnd(), kCallback, kMenuId, WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(GetForegroundWindow(), target);
    Pump();
    EXPECT_EQ(g_commands, std::vector<WPARAM>{1001});

    ASSERT_TRUE(SetForegroundWindow(other));
    EXPECT_EQ(SendMessageA(tray.GetSafeHwnd(), kCallback, kMenuId, WM_RBUTTONUP), 1);
    EXPECT_EQ(GetForegroundWindow(), target);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].kind, mirel::desktop::BoxRequest::kMenu);
    EXPECT_EQ(menus[0].buttons, 1001u);  // the default item, shown bold
    Pump();
    EXPECT_EQ(g_commands, (std::vector<WPARAM>{1001, 1002}));

    // Another icon's events are not this one's.
    EXPECT_EQ(SendMessageA(tray.GetSafeHwnd(), kCallback, kMenuId + 1, WM_LBUTTONDBLCLK), 0);
    mirel::desktop::SetResponder(nullptr);
}

TEST_F(SystemTrayTest, WindowsHideIntoTheTrayAndComeBack) {
    RECT tray_place;
    CSystemTray::GetTrayWndRect(&tray_place);  // no shell window: the work area's corner
    EXPECT_EQ(tray_place.left, kScreenWidth - 150);
    EXPECT_EQ(tray_place.top, kScreenHeight - 30);
    EXPECT_EQ(tray_place.right, kScreenWidth);
    EXPECT_EQ(tray_place.bottom, kScreenHeight);

    const HWND window = Window("window");
    CSystemTray tray;
    const size_t animations = mirel::desktop::AnimatedRects().size();
    tray.MinimiseToTray(window, FALSE);  // the system does not animate minimising
    EXPECT_FALSE(IsWindowVisible(window));
    const HWND owner = static_cast<HWND>(GetWindowLongPtrA(window, GWLP_HWNDPARENT));
    EXPECT_EQ(owner, CSystemTray::HiddenOwner());
    // Made on this thread, which handles no messages in later cases: a
    // broadcast sent to it there would never be answered.
    windows_.push_back(owner);
    EXPECT_TRUE(IsWindow(owner));
    EXPECT_FALSE(IsWindowVisible(owner));
    EXPECT_EQ(mirel::desktop::AnimatedRects().size(), animations);

    ASSERT_TRUE(SetForegroundWindow(Window("other")));
    tray.MaximiseFromTray(window, TRUE);
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(GetWindowLongPtrA(window, GWLP_HWNDPARENT), 0);
    EXPECT_EQ(GetActiveWindow(), window);
    EXPECT_EQ(GetForegroundWindow(), window);
    ASSERT_EQ(mirel::desktop::AnimatedRects().size(), animations + 1);
    EXPECT_EQ(mirel::desktop::AnimatedRects().back(), "caption 874,738,1024,768 -> 40,50,240,150");
    tray.MinimiseToTray(window, TRUE);
    EXPECT_EQ(mirel::desktop::AnimatedRects().back(), "caption 40,50,240,150 -> 874,738,1024,768");
    // An owner that has gone is made again for the next window hidden.
    tray.MaximiseFromTray(window, FALSE);
    DestroyWindow(owner);
    tray.MinimiseToTray(window, FALSE);
    const HWND again = static_cast<HWND>(GetWindowLongPtrA(window, GWLP_HWNDPARENT));
    EXPECT_TRUE(IsWindow(again));
    EXPECT_EQ(again, CSystemTray::HiddenOwner());
    windows_.push_back(again);

    // With the shell's tray window: its notification area without the clock.
    auto make = [&](const char* cls, DWORD style, int x, int y, int w, int h, HWND parent) {
        const HWND made =
            CreateWindowExA(0, cls, "", style, x, y, w, h, parent, nullptr, nullptr, nullptr);
        if (parent == 0) windows_.push_back(made);
        return made;
    };
    const HWND shell = make("Shell_TrayWnd", WS_POPUP | WS_VISIBLE, 0, 738, 1024, 30, 0);
    const HWND notify = make("TrayNotifyWnd", WS_CHILD | WS_VISIBLE, 900, 2, 120, 26, shell);
    make("TrayClockWClass", WS_CHILD | WS_VISIBLE, 80, 0, 40, 26, notify);
    CSystemTray::GetTrayWndRect(&tray_place);
    EXPECT_EQ(tray_place.left, 900);
    EXPECT_EQ(tray_place.top, 740);
    EXPECT_EQ(tray_place.right, 980);
    EXPECT_EQ(tray_place.bottom, 766);
}

}  // namespace
