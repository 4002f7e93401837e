// Small operations on the monitor's dialogs, as its pages and dialogs use
// them: enable, show, select by index or leading text, and translated texts.
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop/dialog.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/tooltip.h"

void EnableItem(Dialog& dialog, int id, bool enable);
void ShowItem(Dialog& dialog, int id, bool show);
int ComboSelection(Dialog& dialog, int id);
void ComboSelect(Dialog& dialog, int id, int index);
// Selects the first entry that begins with text (none for an empty text);
// false when no entry does.
bool ComboSelectPrefix(Dialog& dialog, int id, const std::string& text);
// The selected entry's text, "" when none.
std::string ComboSelectedText(Dialog& dialog, int id);
// The translation of text_id when translation is on and the table has a
// text for it; else english.
std::string TranslatedText(bool do_not_translate, uint32_t text_id, const char* english);
// Sets a control's text to the translation of text_id (nothing when
// translation is off or the table has none).
void TranslateItem(Dialog& dialog, bool do_not_translate, uint32_t text_id, int item_id);
// The message box of a refused value: the translation of text_id followed by
// suffix with caption text 73 ("Error" without it), or the English text
// with caption "Error" when translation is off or text_id has none.
int ShowValueError(HWND owner, bool do_not_translate, uint32_t text_id, const char* english,
                   const char* suffix, UINT icon);

// A label of the help mode: the control, its text id and the text shown
// without a translation.
struct HelpTip {
    int id;
    uint32_t text_id;
    const char* english;
};
// The help mode's tooltip on dialog: active, margins 5, at most 150 wide,
// blue text, shown without delay, one tool per label; with use_translation
// a label's translated text is used when the table has one that is not
// empty.
void CreateHelpToolTips(ToolTipCtrl* tips, Dialog& dialog, const HelpTip* labels, size_t count,
                        bool use_translation);
// The box shown on entering help mode: texts 81 and 82 ("%s.\n" and "%s.")
// with use_translation when both exist, else "Move the cursor through the
// window to get help.\nPush the button back to disable the help.".
void ShowHelpModeBox(HWND owner, bool use_translation);
// The program's help file: its own file with the extension ".HLP" (added
// when it has none).
std::string ProgramHelpFile();
// WM_HELP of the pages and the About dialog: a request for a control or
// window (F1) opens the help file at its contents; every request is
// answered TRUE.
LRESULT OnHelpRequest(HWND owner, const HELPINFO* help);

// The first paints of a window re-apply its visible flag: while *reapply is
// set, a paint logs "Update Visibility." and shows or hides the window by
// visible; *reapply clears on the window's second paint (*paints counts).
void ReapplyVisibilityAtPaint(HWND hwnd, bool visible, bool* reapply, int* paints);
