// A program with one dialog, for trying mirel-desktop: "Demo" with a text
// field (100), a button "Ask" (101) that asks a yes/no question in a message
// box, a text showing the answer (102) and OK. Prints "ready" once shown and
// "result <code> <answer text>" when the dialog ends.
#include <cstdio>
#include <string>

#include "platform/desktop/dialog.h"

namespace {

class DemoDialog : public Dialog {
  public:
    static constexpr UINT kShown = WM_APP + 1;

    DemoDialog()
        : Dialog({"Demo",
                  {{100, ControlKind::kEdit, ""},
                   {101, ControlKind::kPushButton, "Ask"},
                   {102, ControlKind::kStatic, ""},
                   {IDOK, ControlKind::kPushButton, "OK"}}}) {}

    std::string answer;

  protected:
    // The dialog is shown after its init: "ready" waits for the modal
    // loop's first message.
    BOOL OnInitDialog() override {
        PostMessageA(GetSafeHwnd(), kShown, 0, 0);
        return TRUE;
    }
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override {
        if (message == kShown) {
            std::printf("ready\n");
            std::fflush(stdout);
            return 0;
        }
        return Dialog::WindowProc(message, wparam, lparam);
    }
    BOOL OnCommand(WORD id, WORD code, HWND control) override {
        if (id == 101 && code == BN_CLICKED) {
            int a =
                MessageBoxA(GetSafeHwnd(), "Really?", "Demo question", MB_YESNO | MB_ICONQUESTION);
            answer = a == IDYES ? "yes" : "no";
            SetDlgItemText(102, answer.c_str());
            return TRUE;
        }
        return Dialog::OnCommand(id, code, control);
    }
};

}  // namespace

int main() {
    DemoDialog dialog;
    intptr_t result = dialog.DoModal();
    std::printf("result %d %s\n", static_cast<int>(result), dialog.answer.c_str());
    return 0;
}
