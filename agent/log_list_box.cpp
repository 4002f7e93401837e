/*
 * Keeps a list box's horizontal scroll range in step with its lines. WindowProc lets the list
 * handle a message first and then adjusts the range from the result, measuring one new line where
 * that is enough and the whole list through WidestLine where it is not.
 */
#include "agent/log_list_box.h"

#include <algorithm>
#include <vector>

#include "platform/desktop/mouse.h"

int CLogListBox::LineWidth(const char* text) {
    return mirel::desktop::TextExtent(text).cx + 3;
}

int CLogListBox::WidestLine() {
    const HCURSOR before = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
    int widest = 0;
    const auto count = static_cast<int>(Default(LB_GETCOUNT, 0, 0));
    std::vector<char> line;
    for (int i = 0; i < count; ++i) {
        const LRESULT length = Default(LB_GETTEXTLEN, i, 0);
        if (length < 0) continue;
        // LB_GETTEXTLEN leaves out the terminating zero that LB_GETTEXT writes, hence the extra
        // byte.
        line.assign(static_cast<size_t>(length) + 1, '\0');
        Default(LB_GETTEXT, i, reinterpret_cast<LPARAM>(line.data()));
        widest = std::max(widest, LineWidth(line.data()));
    }
    SetCursor(before);
    return widest;
}

LRESULT CLogListBox::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    const LRESULT result = Default(message, wparam, lparam);
    // A refused request left the lines as they were, so the range must stay too.
    const bool taken = result != LB_ERR && result != LB_ERRSPACE;
    switch (message) {
        case LB_ADDSTRING:
        case LB_INSERTSTRING: {
            if (!taken || lparam == 0) break;
            const int width = LineWidth(reinterpret_cast<const char*>(lparam));
            if (width > Default(LB_GETHORIZONTALEXTENT, 0, 0))
                Default(LB_SETHORIZONTALEXTENT, width, 0);
            break;
        }
        case LB_DELETESTRING:
        case LB_DIR:
            // The deleted line may have been the widest, and LB_DIR adds names that its lparam, a
            // pattern, does not show.
            if (taken) Default(LB_SETHORIZONTALEXTENT, WidestLine(), 0);
            break;
        case LB_RESETCONTENT:
            Default(LB_SETHORIZONTALEXTENT, 0, 0);
            break;
        default:
            break;
    }
    return result;
}
