#include "common/hyperlink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/desktop_test_support.h"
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

TEST(Hyperlink, StyleAndColours) {
    CHyperlink link;
    EXPECT_EQ(link.GetStyle(), 0x15u);
    EXPECT_FALSE(link.ChangeStyle(0x01, 0x01));
    EXPECT_EQ(link.GetStyle(), 0x15u);
    EXPECT_TRUE(link.ChangeStyle(0x10, 0x02));
    EXPECT_EQ(link.GetStyle(), 0x07u);

    CHyperlink::SetColours(RGB_W(1, 2, 3), RGB_W(4, 5, 6), RGB_W(7, 8, 9));
    EXPECT_EQ(CHyperlink::GetColours().hover, kSystemHighlight);
    EXPECT_EQ(link.TextColour(), RGB_W(1, 2, 3));
    link.OnSetFocus();
    EXPECT_EQ(link.TextColour(), RGB_W(4, 5, 6));
    link.OnMouseMove(true);
    EXPECT_EQ(link.TextColour(), kSystemHighlight);
    link.OnKillFocus();
    link.SetVisited();
    EXPECT_EQ(link.TextColour(), RGB_W(7, 8, 9));
    CHyperlink::SetColours(RGB_W(0, 0, 255), RGB_W(0, 128, 128), RGB_W(128, 0, 128),
                           RGB_W(255, 0, 0));
}

class HyperlinkOpen : public ::testing::Test {
  protected:
    HyperlinkOpen() {
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        // No shell "open" on the path: the ".htm" command is the way left.
        setenv("PATH", registry_.dir().c_str(), 1);
        mirel::desktop::SetResponder([this](const mirel::desktop::BoxRequest& r) {
            boxes_.push_back(r.text);
            return mirel::desktop::BoxAnswer{IDOK, ""};
        });
    }
    ~HyperlinkOpen() override {
        setenv("PATH", old_path_.c_str(), 1);
        mirel::desktop::SetResponder(nullptr);
    }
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
    std::string old_path_;
    std::vector<std::string> boxes_;
};

TEST_F(HyperlinkOpen, NothingToOpenWithShowsTheShellsError) {
    CHyperlink link;
    link.SetTarget("http://example.invalid/");
    link.OnLButtonDown();
    link.OnLButtonUp();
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
    link.OnSpaceKey();
    EXPECT_TRUE(boxes_.empty());
    EXPECT_TRUE(link.IsVisited());
    struct stat st;
    while (stat(target.c_str(), &st) != 0) std::this_thread::yield();
    EXPECT_NE(stat((registry_.dir() + "/a").c_str(), &st), 0);
    unlink(target.c_str());
}

TEST_F(HyperlinkOpen, AttachTakesTheTextAsTarget) {
    mirel::desktop::testing::PrivatePipeDir();
    Dialog dialog({"About", {{1200, ControlKind::kStatic, "http://www.example.com"}}});
    ASSERT_TRUE(dialog.Create(0));
    CHyperlink link;
    ASSERT_TRUE(link.Attach(&dialog, 1200));
    EXPECT_EQ(link.GetTarget(), "http://www.example.com");
    CHyperlink other;
    other.SetTarget("mailto:someone");
    dialog.SetDlgItemText(1200, "");
    ASSERT_TRUE(other.Attach(&dialog, 1200));
    EXPECT_EQ(dialog.GetDlgItemText(1200), "mailto:someone");
    dialog.DestroyWindow();
}

}  // namespace
