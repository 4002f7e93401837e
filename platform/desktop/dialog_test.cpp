/*
 * Runs a two-page property sheet on a UI thread while the test thread drives it by text requests,
 * logging the answers and any message box in one transcript. The sheet publishes its window handle
 * under a mutex once initialised, and the test waits for that before its first request. One page
 * counts edits and keeps the applied text; the other refuses to apply until a combo entry is
 * chosen. The transcript must equal a golden file, so the order of requests matters.
 */
#include "platform/desktop/dialog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock/wait_test_support.h"
#include "platform/desktop/desktop_test_support.h"

namespace {

class GeneralPage : public PropertyPage {
  public:
    GeneralPage()
        : PropertyPage({"General",
                        {{1000, ControlKind::kStatic, "&Rings before response:"},
                         {1001, ControlKind::kEdit, "3", kCtlDigitsOnly},
                         {1002, ControlKind::kCheckBox, "Popup Skype window"},
                         {1003, ControlKind::kSlider, ""}}}) {}
    BOOL OnInitDialog() override {
        // With the digits-only flag, typing "12a345" drops the "a" and leaves "12345", which the
        // limit of four cuts to "1234".
        SendDlgItemMessage(1001, EM_LIMITTEXT, 4, 0);
        // The low word is the minimum and the high word the maximum, so the slider runs from 1 to
        // 9 and the later choice of 7 is in range.
        SendDlgItemMessage(1003, TBM_SETRANGE, 0, MAKEWPARAM(1, 9));
        return TRUE;
    }
    BOOL OnCommand(WORD id, WORD code, HWND control) override {
        // The slider is left out, so moving it neither marks the page modified nor adds to the
        // count.
        if ((id == 1001 && code == EN_CHANGE) || (id == 1002 && code == BN_CLICKED)) {
            SetModified();
            ++changes;
        }
        return PropertyPage::OnCommand(id, code, control);
    }
    BOOL OnApply() override {
        applied = GetDlgItemText(1001);
        return TRUE;
    }
    int changes = 0;
    std::string applied;
};

class ModePage : public PropertyPage {
  public:
    ModePage()
        : PropertyPage({"Call handling",
                        {{1100, ControlKind::kGroupBox, "Default Mode"},
                         {1101, ControlKind::kComboBox, ""},
                         {1102, ControlKind::kRadioButton, "VoIP", kCtlGroup},
                         {1103, ControlKind::kRadioButton, "PSTN"},
                         {1104, ControlKind::kPushButton, "Test", kCtlDisabled}}}) {}
    // No combo entry is selected here, so CB_GETCURSEL gives CB_ERR and the first OK is refused.
    BOOL OnInitDialog() override {
        SendDlgItemMessage(1101, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("VoIP"));
        SendDlgItemMessage(1101, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Regular call"));
        CheckDlgButton(1102, BST_CHECKED);
        return TRUE;
    }
    BOOL OnApply() override {
        if (SendDlgItemMessage(1101, CB_GETCURSEL, 0, 0) == CB_ERR) {
            MessageBoxA(GetSafeHwnd(), "Choose a default mode", "Error", MB_OK | MB_ICONERROR);
            return FALSE;
        }
        return TRUE;
    }
};

class Sheet : public PropertySheet {
  public:
    Sheet() : PropertySheet("Configuration utility") {}
    BOOL OnInitDialog() override {
        // The base runs first, so the handle is published only after its set-up is done.
        PropertySheet::OnInitDialog();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready = GetSafeHwnd();
        }
        cv.notify_all();
        return TRUE;
    }
    std::mutex mutex;
    std::condition_variable cv;
    HWND ready = 0;
};

std::string Ask(HWND hwnd, const std::string& request) {
    std::string answer;
    // EXPECT rather than ASSERT, which cannot be used in a function returning a value; a failed
    // request is recorded and the script goes on.
    EXPECT_TRUE(mirel::desktop::Inspect(hwnd, request, &answer)) << request;
    return answer;
}

// A property sheet run modally on its own thread and worked through the
// inspection requests mirel-desktop sends: typing, clicking, a refusal with
// its message box, and OK at last. The renderings are the golden file.
TEST(DialogTest, PropertySheetThroughApplyRefusalAndMessageBox) {
    mirel::desktop::testing::PrivatePipeDir();
    std::ostringstream log;
    mirel::desktop::SetResponder([&](const mirel::desktop::BoxRequest& r) {
        log << "message box \"" << r.caption << "\" \"" << r.text
            << "\" icon=" << mirel::desktop::IconName(r.icon)
            << " buttons=" << mirel::desktop::ButtonNames(r.buttons) << "\n";
        return mirel::desktop::BoxAnswer{IDOK, ""};
    });
    GeneralPage general;
    ModePage mode;
    Sheet sheet;
    sheet.AddPage(&general);
    sheet.AddPage(&mode);
    intptr_t result = 0;
    std::thread ui([&] { result = sheet.DoModal(); });
    HWND hwnd;
    {
        std::unique_lock<std::mutex> lock(sheet.mutex);
        // The predicate also covers a sheet that became ready before this wait began.
        ASSERT_TRUE(
            sheet.cv.wait_for(lock, mirel::testing::kWaitBound, [&] { return sheet.ready != 0; }));
        hwnd = sheet.ready;
    }
    EXPECT_EQ(FindWindowA("#32770", "Configuration utility"), hwnd);
    log << Ask(hwnd, "show");
    log << Ask(hwnd, "type 1001 12a345");  // digits only, four at most
    log << Ask(hwnd, "click 1002");
    log << Ask(hwnd, "select 1003 7");
    log << Ask(hwnd, "click 9999");
    log << Ask(hwnd, "show");
    log << Ask(hwnd, "click 1");  // page 2 refuses: the sheet stays, page 2 shown
    log << Ask(hwnd, "show");
    log << Ask(hwnd, "click 1104");  // disabled
    log << Ask(hwnd, "click 1103");
    log << Ask(hwnd, "select 1101 1");
    log << Ask(hwnd, "show");
    log << Ask(hwnd, "click 1");
    // Returns only when DoModal has ended, after which result and the pages' fields can be read
    // here.
    ui.join();
    // The responder captures log by reference, so it is removed before log goes out of scope.
    mirel::desktop::SetResponder(nullptr);
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(general.applied, "1234");
    // One EN_CHANGE for the whole typed string plus one BN_CLICKED for the check box.
    EXPECT_EQ(general.changes, 2);
    EXPECT_FALSE(IsWindow(hwnd));

    std::string golden_path = std::string(std::getenv("MIREL_SOURCE_DIR")) +
                              "/platform/desktop/testdata/property_sheet.golden";
    std::ifstream in(golden_path);
    std::stringstream golden;
    golden << in.rdbuf();
    // A golden file that cannot be opened reads as empty, so the comparison fails and prints the
    // full transcript.
    EXPECT_EQ(log.str(), golden.str()) << "rendering:\n" << log.str();
}

}  // namespace
