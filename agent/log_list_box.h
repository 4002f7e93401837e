// CLogListBox: the agent's events list. After the list's own processing of
// each message it keeps the horizontal scroll range as wide as its longest
// line: an added or inserted line that is wider widens it; a deleted line
// or a folder listing (LB_DIR) measures every line again (the wait cursor
// shown meanwhile); emptying the list sets it to 0.
#pragma once

#include "platform/desktop/dialog.h"
#include "platform/desktop/subclass.h"

class CLogListBox : public SubclassedWindow {
  public:
    // The list control id of dialog becomes this list.
    BOOL Attach(Dialog* dialog, int id) {
        return SubclassWindow(dialog != nullptr ? dialog->GetDlgItem(id) : 0);
    }
    // The width of a line in the list's font: its extent and 3 pixels.
    static int LineWidth(const char* text);

  protected:
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;

  private:
    // The widest line, 0 for an empty list.
    int WidestLine();
};
