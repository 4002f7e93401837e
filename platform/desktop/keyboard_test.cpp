#include "platform/desktop/keyboard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/dialog.h"

namespace {

// A dialog that notes the key-downs its pre-translation sees with the
// modifiers held, keeps 'Q' from its window, and notes the help requests
// that reach it.
class KeyDialog : public Dialog {
  public:
    KeyDialog()
        : Dialog({"Keys",
                  {{1001, ControlKind::kEdit, ""},
                   {1002, ControlKind::kCheckBox, "Box"},
                   {1003, ControlKind::kEdit, "", kCtlHidden}}}) {}
    BOOL PreTranslateMessage(MSG* msg) override {
        if (msg->message != WM_KEYDOWN) return FALSE;
        std::string line = "pre " + std::to_string(msg->wParam);
        if (GetKeyState(VK_CONTROL) < 0) line += " ctrl";
        if (GetKeyState(VK_SHIFT) < 0) line += " shift";
        if (msg->hwnd != GetSafeHwnd()) line += " at " + std::to_string(GetDlgCtrlID(msg->hwnd));
        if (msg->wParam >= 'A') seen.push_back(line);
        return msg->wParam == 'Q' ? TRUE : FALSE;
    }
    BOOL OnInitDialog() override {
        std::lock_guard<std::mutex> lock(mutex);
        ready = GetSafeHwnd();
        cv.notify_all();
        return TRUE;
    }
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override {
        if (message == WM_HELP) {
            const auto* help = reinterpret_cast<const HELPINFO*>(lparam);
            seen.push_back("help " + std::to_string(help->iCtrlId) +
                           (help->iContextType == HELPINFO_WINDOW ? " window" : ""));
            return TRUE;
        }
        if (message == WM_KEYDOWN && wparam == 'Q') seen.push_back("Q reached the window");
        return Dialog::WindowProc(message, wparam, lparam);
    }
    std::mutex mutex;
    std::condition_variable cv;
    HWND ready = 0;
    std::vector<std::string> seen;
};

std::string Ask(HWND hwnd, const std::string& request) {
    std::string answer;
    EXPECT_TRUE(mirel::desktop::Inspect(hwnd, request, &answer)) << request;
    return answer;
}

TEST(KeyboardTest, ParsesKeysIntoStrokes) {
    std::vector<mirel::desktop::KeyStroke> s;
    ASSERT_TRUE(mirel::desktop::ParseKeys("Ctrl+Shift+u", &s));
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0].vk, static_cast<UINT>(VK_CONTROL));
    EXPECT_EQ(s[2].vk, static_cast<UINT>('U'));
    EXPECT_TRUE(s[2].down);
    EXPECT_FALSE(s[3].down);
    EXPECT_EQ(s[5].vk, static_cast<UINT>(VK_CONTROL));
    ASSERT_TRUE(mirel::desktop::ParseKeys("f12", &s));
    EXPECT_EQ(s[0].vk, static_cast<UINT>(VK_F1 + 11));
    for (const char* bad : {"", "ctrl", "u+ctrl", "f13", "f0", "ctrl++u", "x+y", "enter"}) {
        EXPECT_FALSE(mirel::desktop::ParseKeys(bad, &s)) << bad;
    }
}

// Keys typed at a modal dialog from another thread, as mirel-desktop does:
// the pre-translation sees each key-down with the modifiers held then, a
// key it keeps never reaches the window, and F1 at a focused control
// becomes a help request that the control hands on to the dialog.
TEST(KeyboardTest, KeysReachTheFocusThroughPreTranslation) {
    mirel::desktop::testing::PrivatePipeDir();
    KeyDialog dialog;
    std::thread ui([&] { dialog.DoModal(); });
    HWND hwnd;
    {
        std::unique_lock<std::mutex> lock(dialog.mutex);
        ASSERT_TRUE(dialog.cv.wait_for(lock, mirel::testing::kWaitBound,
                                       [&] { return dialog.ready != 0; }));
        hwnd = dialog.ready;
    }
    EXPECT_EQ(Ask(hwnd, "key ctrl+shift+u"), "ok\n");
    EXPECT_EQ(Ask(hwnd, "key u"), "ok\n");
    EXPECT_EQ(Ask(hwnd, "key q"), "ok\n");
    EXPECT_EQ(Ask(hwnd, "key f1 1001"), "ok\n");
    EXPECT_EQ(Ask(hwnd, "key ctrl+u"), "ok\n");  // the focus stays on 1001
    EXPECT_EQ(Ask(hwnd, "key f1 1003"), "error: control 1003 cannot take the keys\n");
    EXPECT_EQ(Ask(hwnd, "key ctrl+"), "error: no keys \"ctrl+\"\n");
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    ui.join();
    const std::vector<std::string> want = {
        "pre 85 ctrl shift", "pre 85",           "pre 81",
        "pre 112 at 1001",   "help 1001 window", "pre 85 ctrl at 1001"};
    EXPECT_EQ(dialog.seen, want);
}

}  // namespace
