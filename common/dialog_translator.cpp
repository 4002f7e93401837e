/*
 * Looks a text up in a language table and puts it on a window or one of its controls. A null table
 * is replaced by the program's own at each call, not when the object is built.
 */
#include "common/dialog_translator.h"

#include <cstring>

#include "common/language_table.h"
#include "platform/desktop/window.h"

CDialogTranslator::CDialogTranslator(HWND window, CLanguageTable* table)
    : m_hWnd(window), m_pTable(table) {}

BOOL CDialogTranslator::SetItemText(uint32_t text_id, int item_id, const char* default_text,
                                    const char* suffix) {
    CLanguageTable* table = m_pTable != nullptr ? m_pTable : CLanguageTable::GetInstance();
    HWND target = item_id == -1 ? m_hWnd : GetDlgItem(m_hWnd, item_id);
    if (default_text != nullptr) {
        text_id = table->GetIdByText(default_text);
        if (text_id == 0) return FALSE;
    }
    char text[1024] = "";
    const BOOL result = table->GetString(text_id, text, sizeof text);
    if (text[0] != '\0') {
        // strncat writes its terminator past the count, hence the 1: with 1000 characters already
        // in the buffer, at most 23 of the suffix are added.
        if (suffix != nullptr) std::strncat(text, suffix, sizeof text - 1 - std::strlen(text));
        if (target != 0) SetWindowTextA(target, text);
    }
    return result;
}
