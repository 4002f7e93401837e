/*
 * Sends a table of messages to a list box in a dialog and checks the answer, the scroll range and
 * the cursor after each. The steps share one list, so each expected value depends on the steps
 * before it, and inserting or moving a row changes those that follow.
 */
#include "agent/log_list_box.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/mouse.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace {

namespace fs = std::filesystem;

// Works the width out from the character count instead of calling LineWidth, so the test does not
// check the list against itself. "short" is five characters wide plus 3.
int Width(const std::string& line) {
    return static_cast<int>(line.size()) * mirel::desktop::kCharWidth + 3;
}

// The extent follows the longest line whatever changes the list: a line
// added or inserted widens it, a line deleted or a folder listed measures
// every line again, emptying sets it to 0; refused requests change nothing.
TEST(LogListBox, ExtentFollowsTheLongestLine) {
    mirel::desktop::testing::PrivatePipeDir();
    const std::string drive = ::testing::TempDir() + "/log-list-drive";
    fs::create_directories(drive + "/logs");
    std::ofstream(drive + "/logs/a.log") << "x";
    std::ofstream(drive + "/logs/a-rather-long-name.log") << "x";
    // Drive C: stands for the temporary folder, so the LB_DIR step finds exactly the two files
    // written above.
    mirel::win32::testing::ScopedEnv drive_env("MIREL_DRIVE_C", drive);

    Dialog dialog({"Events", {{1008, ControlKind::kListBox, ""}}});
    ASSERT_TRUE(dialog.Create(0));
    CLogListBox list;
    ASSERT_TRUE(list.Attach(&dialog, 1008));
    auto send = [&](UINT message, WPARAM wparam, const char* text) {
        return dialog.SendDlgItemMessage(1008, message, wparam, reinterpret_cast<LPARAM>(text));
    };
    auto extent = [&] { return static_cast<int>(send(LB_GETHORIZONTALEXTENT, 0, nullptr)); };

    const struct Step {
        UINT message;
        WPARAM wparam;
        const char* text;
        LRESULT result;
        int extent;
    } steps[] = {
        {LB_ADDSTRING, 0, "medium line", 0, Width("medium line")},
        {LB_ADDSTRING, 0, "short", 1, Width("medium line")},
        {LB_INSERTSTRING, 0, "the longest line of all", 0, Width("the longest line of all")},
        {LB_INSERTSTRING, 9, "out of range", LB_ERR, Width("the longest line of all")},
        {LB_DELETESTRING, 0, nullptr, 2, Width("medium line")},
        {LB_DELETESTRING, 5, nullptr, LB_ERR, Width("medium line")},
        {LB_DIR, DDL_READWRITE, "C:\\logs\\*.log", 3, Width("a-rather-long-name.log")},
        {LB_DIR, DDL_READWRITE, "C:\\nowhere\\*.log", LB_ERR, Width("a-rather-long-name.log")},
        {LB_DELETESTRING, 0, nullptr, 3, Width("a-rather-long-name.log")},
        {LB_RESETCONTENT, 0, nullptr, 0, 0},
        {LB_ADDSTRING, 0, "again", 0, Width("again")},
        {LB_DELETESTRING, 0, nullptr, 0, 0},
    };
    // Starting from the arrow makes a wait cursor left behind by a measuring step visible.
    const HCURSOR cursor = SetCursor(LoadCursorA(nullptr, IDC_ARROW));
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.message) + " " + (s.text != nullptr ? s.text : ""));
        EXPECT_EQ(send(s.message, s.wparam, s.text), s.result);
        EXPECT_EQ(extent(), s.extent);
        // The wait cursor is gone again.
        EXPECT_EQ(GetCursor(), LoadCursorA(nullptr, IDC_ARROW));
    }
    SetCursor(cursor);
    dialog.DestroyWindow();
    fs::remove_all(drive);
}

}  // namespace
