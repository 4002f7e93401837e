/*
 * Operates on dialog controls by their ids and chooses the texts the user sees. Texts come from
 * the language table when translation is on and fall back to the caller's English. The help mode's
 * tooltips and its introductory box follow the same fallback. No state is kept here: the paint
 * helper counts in variables its caller owns.
 */
#include "monitor/dialog_helpers.h"

#include "common/dialog_translator.h"
#include "common/language_table.h"
#include "monitor/monitor_log.h"
#include "platform/desktop/shell.h"
#include "platform/win32/file_system.h"

void EnableItem(Dialog& dialog, int id, bool enable) {
    HWND item = dialog.GetDlgItem(id);
    if (item != 0) EnableWindow(item, enable ? TRUE : FALSE);
}

void ShowItem(Dialog& dialog, int id, bool show) {
    HWND item = dialog.GetDlgItem(id);
    if (item != 0) ShowWindow(item, show ? SW_SHOW : SW_HIDE);
}

int ComboSelection(Dialog& dialog, int id) {
    return static_cast<int>(dialog.SendDlgItemMessage(id, CB_GETCURSEL, 0, 0));
}

void ComboSelect(Dialog& dialog, int id, int index) {
    // An index of -1 is valid: CB_SETCURSEL then clears the selection, which ComboSelectPrefix
    // relies on when nothing matches.
    dialog.SendDlgItemMessage(id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

bool ComboSelectPrefix(Dialog& dialog, int id, const std::string& text) {
    Control* c = dialog.Item(id);
    if (c == nullptr) return false;
    if (!text.empty()) {
        for (size_t i = 0; i < c->items.size(); ++i) {
            // The match is case-sensitive and the first hit wins: "1" against the entries "5",
            // "10", "1" selects index 1, the "10". An entry shorter than text can't match.
            if (c->items[i].compare(0, text.size(), text) == 0) {
                ComboSelect(dialog, id, static_cast<int>(i));
                return true;
            }
        }
    }
    ComboSelect(dialog, id, -1);
    return false;
}

std::string ComboSelectedText(Dialog& dialog, int id) {
    Control* c = dialog.Item(id);
    // The selection is -1 when nothing is chosen, so the sign is tested before the cast to size_t,
    // which would turn it into a huge index.
    if (c == nullptr || c->selection < 0 || static_cast<size_t>(c->selection) >= c->items.size()) {
        return "";
    }
    return c->items[c->selection];
}

std::string TranslatedText(bool do_not_translate, uint32_t text_id, const char* english) {
    char text[512];
    if (!do_not_translate && LngGetString(text_id, text)) return text;
    return english;
}

void CreateHelpToolTips(ToolTipCtrl* tips, Dialog& dialog, const HelpTip* labels, size_t count,
                        bool use_translation) {
    if (!tips->Create(dialog.GetSafeHwnd())) return;
    tips->Activate(TRUE);
    tips->SetMargin(RECT{5, 5, 5, 5});
    tips->SetMaxTipWidth(150);
    tips->SetTipTextColor(RGB_W(0, 0, 255));
    tips->SetDelayTime(TTDT_INITIAL, 0);
    for (size_t i = 0; i < count; ++i) {
        char text[512];
        const bool translated =
            use_translation && LngGetString(labels[i].text_id, text) && text[0] != '\0';
        tips->AddTool(dialog.GetDlgItem(labels[i].id), translated ? text : labels[i].english);
    }
}

void ShowHelpModeBox(HWND owner, bool use_translation) {
    std::string text =
        "Move the cursor through the window to get help.\nPush the button back to disable the "
        "help.";
    char first[512];
    char second[512];
    // Both halves must exist; with only one the whole English text stays, so the box never mixes
    // languages.
    if (use_translation && LngGetString(81, first) && LngGetString(82, second))
        text = std::string(first) + ".\n" + second + ".";
    MessageBoxA(owner, text.c_str(), "", MB_OK);
}

void TranslateItem(Dialog& dialog, bool do_not_translate, uint32_t text_id, int item_id) {
    if (do_not_translate) return;
    CDialogTranslator(dialog.GetSafeHwnd()).SetItemText(text_id, item_id, nullptr, nullptr);
}

int ShowValueError(HWND owner, bool do_not_translate, uint32_t text_id, const char* english,
                   const char* suffix, UINT icon) {
    char text[512];
    if (!do_not_translate && LngGetString(text_id, text)) {
        // The suffix goes only behind a translation, so english must already be the complete
        // message.
        const std::string message = std::string(text) + suffix;
        const std::string caption = TranslatedText(false, 73, "Error");
        return MessageBoxA(owner, message.c_str(), caption.c_str(), MB_OK | icon);
    }
    return MessageBoxA(owner, english, "Error", MB_OK | icon);
}

std::string ProgramHelpFile() {
    char module[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, module, sizeof module);
    std::string path = module;
    const size_t name = path.find_last_of("\\/");
    const size_t dot = path.rfind('.');
    // Only a dot behind the last separator starts an extension: "C:\App\mon.exe" gives
    // "C:\App\mon.HLP", while "C:\App.v2\mon" keeps its folder name and gives "C:\App.v2\mon.HLP".
    if (dot != std::string::npos && (name == std::string::npos || dot > name)) path.resize(dot);
    return path + ".HLP";
}

LRESULT OnHelpRequest(HWND owner, const HELPINFO* help) {
    if (help != nullptr && help->iContextType == HELPINFO_WINDOW) {
        WinHelpA(owner, ProgramHelpFile().c_str(), HELP_CONTENTS, 0);
    }
    return TRUE;
}

void ReapplyVisibilityAtPaint(HWND hwnd, bool visible, bool* reapply, int* paints) {
    if (!*reapply) return;
    // The second paint clears the flag but still applies the visibility; from the third on the
    // function returns at once. The limit also ends any repetition if ShowWindow itself causes a
    // paint.
    if (++*paints >= 2) *reapply = false;
    MonitorLogMessage("Update Visibility.");
    ShowWindow(hwnd, visible ? SW_SHOW : SW_HIDE);
}
