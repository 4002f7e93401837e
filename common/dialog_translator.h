// Sets the texts of a dialog's controls from the program's language table.
#pragma once

#include <cstdint>

#include "platform/desktop/window_types.h"
#include "platform/winbase/windows_types.h"

class CLanguageTable;

class CDialogTranslator {
  public:
    // table null: the program's (CLanguageTable::GetInstance).
    explicit CDialogTranslator(HWND window, CLanguageTable* table = nullptr);

    // The control item_id of the window (the window itself for -1) gets the
    // text text_id, or, with default_text, the text of the id looked up by
    // that English text (an id of 0 counts as not found: nothing is set).
    // A text that is not empty gets the suffix (when given) and is set; an
    // empty one sets nothing. Returns
    // CLanguageTable::GetString's result.
    BOOL SetItemText(uint32_t text_id, int item_id, const char* default_text, const char* suffix);

  private:
    HWND m_hWnd;
    CLanguageTable* m_pTable;
};
