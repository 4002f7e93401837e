#include "common/hyperlink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock/wait_test_support.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/shell.h"
#include "platform/win32/registry.h"
#include "platform/win32/registry_test_support.h"

namespace {

TEST(Hyperlink, ErrorTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "The operating system is out\nof memory or resources."},
        {2, "The specified file was not found."},
        {26, "A sharing violation occurred. "},
        {31, "There is no application associated\nwith the given filename extension."},
        {32, "The specified dynamic-link library was not found."},
        {1, "Unknown Error (1) occurred."},
        {-7, "Unknown Error (-7) occurred."},
    };
    for (const auto& [result, text] : cases) EXPECT_EQ(CHyperlink::ErrorText(result), text);
}

TEST(Hyperlink, StylesThatOverlapChangeNothing) {
    CHyperlink link;
    EXPECT_EQ(link.GetStyle(), 0x15u);
    EXPECT_FALSE(link.ChangeStyle(0x01, 0x01));
    EXPECT_EQ(link.GetStyle(), 0x15u);
    EXPECT_TRUE(link.ChangeStyle(0x10, 0x02));
    EXPECT_EQ(link.GetStyle(), 0x07u);
}

// A link on a dialog, worked with the mouse and the keyboard as a person
// would: the mouse reaches it through the desktop's hit test, its paints
// ask it for their colour.
class HyperlinkDialog : public ::testing::Test {
  protected:
    HyperlinkDialog() {
        mirel::desktop::testing::PrivatePipeDir();
        shell_seen_ = mirel::desktop::ShellRequests().size();
        CHyperlink::SetHandCursor(kHand);
        EXPECT_TRUE(dialog_.Create(0));
    }
    ~HyperlinkDialog() override {
        dialog_.DestroyWindow();
        CHyperlink::SetColours(RGB_W(0, 0, 255), RGB_W(0, 128, 128), RGB_W(128, 0, 128),
                               RGB_W(255, 0, 0));
    }
    POINT Middle(int id) {
        RECT r;
        GetWindowRect(dialog_.GetDlgItem(id), &r);
        return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    }
    POINT Margin() {
        POINT p{1, 1};
        ClientToScreen(dialog_.GetSafeHwnd(), &p);
        return p;
    }
    // The link's rendering line, after the paints pending.
    std::string LinkLine() {
        mirel::desktop::PaintPending();
        const std::string all = dialog_.Render();
        const size_t at = all.find("  1200 ");
        return all.substr(at + 2, all.find('\n', at) - at - 2);
    }
    std::vector<std::string> NewShellRequests() {
        const std::vector<std::string> all = mirel::desktop::ShellRequests();
        return std::vector<std::string>(all.begin() + static_cast<long>(shell_seen_), all.end());
    }

    static constexpr HCURSOR kHand = 106;
    Dialog dialog_{{"About",
                    {{1199, ControlKind::kStatic, "Visit us at"},
                     {1200, ControlKind::kStatic, "http://www.example.com"},
                     {IDOK, ControlKind::kPushButton, "OK"}}}};
    size_t shell_seen_ = 0;
};

TEST_F(HyperlinkDialog, TheMouseFindsTheLinkAndAClickOpensIt) {
    using mirel::desktop::MouseInput;
    // A plain static lets the mouse through to its dialog.
    EXPECT_EQ(WindowFromPoint(Middle(1200)), dialog_.GetSafeHwnd());

    CHyperlink link;
    ASSERT_TRUE(link.Attach(&dialog_, 1200));
    EXPECT_EQ(link.GetTarget(), "http://www.example.com");
    // Fitted to its text, in its old place; underlined; the link colour.
    RECT r;
    ASSERT_TRUE(GetWindowRect(link.GetSafeHwnd(), &r));
    EXPECT_EQ(r.right - r.left, 22 * mirel::desktop::kCharWidth);
    EXPECT_EQ(r.bottom - r.top, mirel::desktop::kCharHeight);
    EXPECT_EQ(LinkLine(),
              "1200 static \"http://www.example.com\" font=\"MS Sans Serif\" 8 underline "
              "paint: text colour #0000ff, background transparent");
    EXPECT_EQ(WindowFromPoint(Middle(1200)), link.GetSafeHwnd());

    // Over the link: the hand, the mouse held, the tooltip with the target.
    ASSERT_TRUE(MouseInput(WM_MOUSEMOVE, Middle(1200)));
    EXPECT_EQ(GetCursor(), kHand);
    EXPECT_TRUE(link.IsHovering());
    EXPECT_EQ(GetCapture(), link.GetSafeHwnd());
    EXPECT_EQ(mirel::desktop::ShownTips(),
              std::vector<std::string>{"tip \"http://www.example.com\""});
    // Off it (the captured mouse still reports to it): let go, the tip goes.
    ASSERT_TRUE(MouseInput(WM_MOUSEMOVE, Margin()));
    EXPECT_FALSE(link.IsHovering());
    EXPECT_EQ(GetCapture(), 0u);
    EXPECT_TRUE(mirel::desktop::ShownTips().empty());
    ASSERT_TRUE(MouseInput(WM_MOUSEMOVE, Middle(1199)));
    EXPECT_EQ(mirel::desktop::CursorName(GetCursor()), "arrow");

    // A click: the focus (active colour), then the shell opens the target
    // and the link is visited.
    ASSERT_TRUE(MouseInput(WM_MOUSEMOVE, Middle(1200)));
    ASSERT_TRUE(MouseInput(WM_LBUTTONDOWN, Middle(1200)));
    EXPECT_EQ(GetFocus(), link.GetSafeHwnd());
    EXPECT_TRUE(NewShellRequests().empty());  // on the button's release
    ASSERT_TRUE(MouseInput(WM_LBUTTONUP, Middle(1200)));
    EXPECT_EQ(NewShellRequests(), std::vector<std::string>{"open http://www.example.com"});
    EXPECT_TRUE(link.IsVisited());
    EXPECT_NE(LinkLine().find("focus paint: text colour #008080"), std::string::npos) << LinkLine();
    SetFocus(0);
    EXPECT_NE(LinkLine().find("paint: text colour #800080"), std::string::npos) << LinkLine();

    // The space bar opens it too, and a new text is fitted again.
    SetFocus(link.GetSafeHwnd());
    ASSERT_TRUE(mirel::desktop::PressKeys(dialog_.GetSafeHwnd(), "space"));
    EXPECT_EQ(NewShellRequests().size(), 2u);
    dialog_.SetDlgItemText(1200, "short");
    ASSERT_TRUE(GetWindowRect(link.GetSafeHwnd(), &r));
    EXPECT_EQ(r.right - r.left, 5 * mirel::desktop::kCharWidth);
    EXPECT_TRUE(IsWindowVisible(link.GetSafeHwnd()));
}

TEST_F(HyperlinkDialog, StylesChangeHowItLooksAndWhenItOpens) {
    using mirel::desktop::MouseInput;
    CHyperlink link;
    link.SetTarget("mailto:someone@example.com");
    ASSERT_TRUE(link.ChangeStyle(HLINK_UNDERLINED | HLINK_GETFOCUS,
                                 HLINK_HOTTRACK | HLINK_DOWNCLICK, FALSE));
    ASSERT_TRUE(link.Attach(&dialog_, 1200));
    EXPECT_EQ(link.GetTarget(), "mailto:someone@example.com");
    EXPECT_EQ(LinkLine(),
              "1200 static \"http://www.example.com\" font=\"MS Sans Serif\" 8 "
              "paint: text colour #0000ff, background transparent");

    // Hover colour -1 is the system's highlight.
    CHyperlink::SetColours(RGB_W(1, 2, 3), RGB_W(4, 5, 6), RGB_W(7, 8, 9));
    EXPECT_EQ(CHyperlink::GetColours().hover, kSystemHighlight);
    ASSERT_TRUE(MouseInput(WM_MOUSEMOVE, Middle(1200)));
    EXPECT_NE(LinkLine().find("text colour #316ac5"), std::string::npos) << LinkLine();
    // Opened on the button's press; no focus taken.
    ASSERT_TRUE(MouseInput(WM_LBUTTONDOWN, Middle(1200)));
    EXPECT_EQ(NewShellRequests(), std::vector<std::string>{"open mailto:someone@example.com"});
    EXPECT_NE(GetFocus(), link.GetSafeHwnd());
    ASSERT_TRUE(MouseInput(WM_LBUTTONUP, Middle(1200)));
    EXPECT_EQ(NewShellRequests().size(), 1u);

    // Underlined again, and the new target in the tooltip.
    ASSERT_TRUE(link.ChangeStyle(0, HLINK_UNDERLINED));
    link.SetTarget("http://www.example.org");
    ASSERT_TRUE(MouseInput(WM_MOUSEMOVE, Margin()));
    ASSERT_TRUE(MouseInput(WM_MOUSEMOVE, Middle(1200)));
    EXPECT_EQ(mirel::desktop::ShownTips(),
              std::vector<std::string>{"tip \"http://www.example.org\""});
    EXPECT_NE(LinkLine().find("8 underline"), std::string::npos) << LinkLine();
    // Removing the hover colour shows at once the active one (the button
    // was pressed on it).
    ASSERT_TRUE(link.ChangeStyle(HLINK_HOTTRACK, 0));
    EXPECT_NE(LinkLine().find("text colour #040506"), std::string::npos) << LinkLine();
    ASSERT_TRUE(MouseInput(WM_MOUSEMOVE, Margin()));
}

class HyperlinkOpen : public ::testing::Test {
  protected:
    HyperlinkOpen() {
        mirel::desktop::SetResponder([this](const mirel::desktop::BoxRequest& r) {
            boxes_.push_back(r.text);
            return mirel::desktop::BoxAnswer{IDOK, ""};
        });
    }
    ~HyperlinkOpen() override { mirel::desktop::SetResponder(nullptr); }
    void SetDefault(const char* key_path, const std::string& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key_path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
    }
    mirel::registry::TempRegistry registry_;
    std::vector<std::string> boxes_;
};

// A target the shell cannot open (no scheme, no such file) and no ".htm"
// command: the shell's error, unvisited.
TEST_F(HyperlinkOpen, NothingToOpenWithShowsTheShellsError) {
    CHyperlink link;
    link.SetTarget("www.example.invalid");
    link.FollowLink();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], "Can't open link:\n\nThe specified file was not found.");
    EXPECT_FALSE(link.IsVisited());
}

TEST_F(HyperlinkOpen, TheTargetIsOneArgumentOfTheHtmCommand) {
    SetDefault(".htm", "htmlfile");
    SetDefault("htmlfile\\shell\\open\\command", "\"/usr/bin/touch\" \"%1\"");
    // A target with blanks and a command separator names one file and runs
    // nothing else.
    const std::string target = registry_.dir() + "/a b;touch c";
    CHyperlink link;
    link.SetTarget(target);
    link.FollowLink();
    EXPECT_TRUE(boxes_.empty());
    EXPECT_TRUE(link.IsVisited());
    // The command is this test's only child; it has touched the file once
    // it has ended.
    int status = 0;
    ASSERT_TRUE(mirel::testing::WaitUntil("the opened command's end",
                                          [&] { return waitpid(-1, &status, WNOHANG) > 0; }));
    struct stat st;
    EXPECT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_NE(stat((registry_.dir() + "/a").c_str(), &st), 0);
    unlink(target.c_str());
}

}  // namespace
