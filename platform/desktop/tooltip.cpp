/*
 * Implements the tooltip window class and the ToolTipCtrl wrapper around it. State lives in a map
 * keyed by window handle, and both the window procedure and the wrapper reach it through
 * WithState. The pattern throughout is to copy what is needed under the lock, release it, then
 * call window functions, because those can lead back into TooltipProc, which takes the same lock.
 * Relayed mouse moves pick the tool and show or hide the tip, while ShownTips reports the visible
 * ones and retires those the cursor has left.
 */
#include "platform/desktop/tooltip.h"

#include <map>
#include <mutex>

#include "platform/desktop/mouse.h"

namespace {

constexpr int kDefaultInitialDelay = 500;

struct Tool {
    HWND window = 0;
    std::string text;
};

// A tooltip's state, behind its window in g_tooltips; its fields are read
// and written under g_mutex (the inspection may read them from another
// thread), never while a window function runs.
struct Tooltip {
    std::vector<Tool> tools;
    bool active = true;
    bool shown = false;
    HWND shown_for = 0;  // the tool whose text shows
    int max_width = -1;
    RECT margin{};
    COLORREF colour = RGB_W(0, 0, 0);
    // Indexed by the TTDT_ values: reshow 100, autopop 5000 and initial 500. Slot 0 is a filler,
    // as TTDT_AUTOMATIC is redirected to other slots on both set and get.
    int delays[4] = {kDefaultInitialDelay, kDefaultInitialDelay / 5, kDefaultInitialDelay * 10,
                     kDefaultInitialDelay};
};

std::mutex g_mutex;
std::map<HWND, Tooltip> g_tooltips;
bool g_class_registered = false;

// Runs fn on the state of the tooltip window under the lock; false when it
// is none.
template <typename Fn>
bool WithState(HWND hwnd, Fn fn) {
    // The mutex is not recursive, so fn must not call WithState, Pop or a window function that may
    // send to a tooltip. The reference it receives is good only until it returns.
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_tooltips.find(hwnd);
    if (it == g_tooltips.end()) return false;
    fn(it->second);
    return true;
}

// Whether the window and every parent of it are visible.
bool Seen(HWND hwnd) {
    // The depth limit ends the walk on a very long parent chain; the handle is then still nonzero
    // and the answer is false.
    for (int depth = 0; hwnd != 0 && depth < 64; ++depth) {
        if (!IsWindowVisible(hwnd)) return false;
        hwnd = GetParent(hwnd);
    }
    return hwnd == 0;
}

bool Over(HWND tool, POINT screen) {
    RECT rect;
    return Seen(tool) && GetWindowRect(tool, &rect) && PtInRect(&rect, screen);
}

void Pop(HWND hwnd) {
    // A handle without state is simply skipped here. The flag changes under the lock, and the
    // window is hidden after its release.
    WithState(hwnd, [](Tooltip& t) { t.shown = false; });
    if (IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_HIDE);
}

// Shows text below the tool, as wide as the text and the margins.
void ShowTip(HWND hwnd, HWND tool, const std::string& text) {
    RECT margin{};
    WithState(hwnd, [&](Tooltip& t) {
        t.shown = true;
        t.shown_for = tool;
        margin = t.margin;
    });
    SetWindowTextA(hwnd, text.c_str());
    RECT place{};
    GetWindowRect(tool, &place);
    // Counts 8 pixels per byte of text and 16 for the line: "Save" with margins of 2 on all sides
    // gives 36 by 20, placed 4 below the tool.
    SetWindowPos(hwnd, HWND_TOPMOST, place.left, place.bottom + 4,
                 static_cast<int>(text.size()) * 8 + margin.left + margin.right,
                 16 + margin.top + margin.bottom, SWP_NOACTIVATE);
    if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOWNA);
}

LRESULT TooltipProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // Read as a signed 16-bit number, so a low word of 0xFFFF becomes -1.
    const int number = static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lparam)));
    switch (message) {
        case WM_NCCREATE: {
            std::lock_guard<std::mutex> lock(g_mutex);
            // State exists from this message until WM_NCDESTROY; outside that span WithState finds
            // nothing and the queries return their initial values.
            g_tooltips[hwnd] = Tooltip{};
            return TRUE;
        }
        case WM_NCDESTROY: {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_tooltips.erase(hwnd);
            return 0;
        }
        case TTM_ACTIVATE: {
            bool off = false;
            // The result is carried out in a local because Pop takes the lock itself.
            WithState(hwnd, [&](Tooltip& t) { off = !(t.active = wparam != 0); });
            if (off) Pop(hwnd);
            return 0;
        }
        case TTM_POP:
            Pop(hwnd);
            return 0;
        case TTM_GETTOOLCOUNT: {
            LRESULT count = 0;
            WithState(hwnd, [&](Tooltip& t) { count = static_cast<LRESULT>(t.tools.size()); });
            return count;
        }
        case TTM_SETTIPTEXTCOLOR:
            WithState(hwnd, [&](Tooltip& t) { t.colour = static_cast<COLORREF>(wparam); });
            return 0;
        case TTM_GETTIPTEXTCOLOR: {
            LRESULT colour = 0;
            WithState(hwnd, [&](Tooltip& t) { colour = static_cast<LRESULT>(t.colour); });
            return colour;
        }
        case TTM_SETMAXTIPWIDTH: {
            LRESULT before = -1;
            WithState(hwnd, [&](Tooltip& t) {
                // The caller gets the earlier width back; -1 stands for no width set.
                before = t.max_width;
                t.max_width = static_cast<int>(lparam);
            });
            return before;
        }
        case TTM_GETMAXTIPWIDTH: {
            LRESULT width = -1;
            WithState(hwnd, [&](Tooltip& t) { width = t.max_width; });
            return width;
        }
        case TTM_SETDELAYTIME:
            WithState(hwnd, [&](Tooltip& t) {
                // A negative value restores the default of 500. With TTDT_AUTOMATIC, 1000 sets
                // initial to 1000, reshow to 200 and autopop to 10000.
                const int value = number >= 0 ? number : kDefaultInitialDelay;
                if (wparam == TTDT_AUTOMATIC) {
                    t.delays[TTDT_INITIAL] = value;
                    t.delays[TTDT_RESHOW] = value / 5;
                    t.delays[TTDT_AUTOPOP] = value * 10;
                } else if (wparam <= TTDT_INITIAL) {
                    t.delays[wparam] = value;
                }
            });
            return 0;
        case TTM_GETDELAYTIME: {
            LRESULT delay = 0;
            WithState(hwnd, [&](Tooltip& t) {
                // The bound keeps the index inside the array; a larger wparam reads as 0.
                if (wparam <= TTDT_INITIAL)
                    delay = t.delays[wparam == TTDT_AUTOMATIC ? TTDT_INITIAL : wparam];
            });
            return delay;
        }
        case WM_NCHITTEST:
            return HTTRANSPARENT;  // the mouse passes through a tip
        default:
            return DefWindowProcA(hwnd, message, wparam, lparam);
    }
}

std::string MarginText(const RECT& m) {
    // Four equal sides shrink to one number, so 2,2,2,2 prints as "2"; otherwise the order is
    // left, top, right, bottom.
    if (m.left == m.top && m.top == m.right && m.right == m.bottom) return std::to_string(m.left);
    return std::to_string(m.left) + "," + std::to_string(m.top) + "," + std::to_string(m.right) +
           "," + std::to_string(m.bottom);
}

}  // namespace

void InitCommonControls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_class_registered) return;
    WNDCLASSA wc{};
    wc.lpfnWndProc = TooltipProc;
    wc.lpszClassName = TOOLTIPS_CLASSA;
    // A failed registration leaves the flag false, so the next call tries again.
    g_class_registered = RegisterClassA(&wc) != 0;
}

ToolTipCtrl::~ToolTipCtrl() {
    DestroyWindow();
}

BOOL ToolTipCtrl::Create(HWND owner) {
    InitCommonControls();
    // Creating again drops the earlier window, and its tools and settings go with it.
    DestroyWindow();
    m_hWnd = CreateWindowExA(0, TOOLTIPS_CLASSA, "", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, 0, nullptr, nullptr, nullptr);
    if (m_hWnd == 0) return FALSE;
    SetWindowLongPtrA(m_hWnd, GWLP_HWNDPARENT, static_cast<intptr_t>(owner));
    return TRUE;
}

BOOL ToolTipCtrl::DestroyWindow() {
    if (m_hWnd == 0) return FALSE;
    const BOOL ok = ::DestroyWindow(m_hWnd);
    // Cleared whatever the result, so a second call, such as the destructor's, does nothing.
    m_hWnd = 0;
    return ok;
}

BOOL ToolTipCtrl::AddTool(HWND tool, const char* text) {
    bool added = false;
    WithState(m_hWnd, [&](Tooltip& t) {
        for (const Tool& existing : t.tools) {
            // Leaves only the lambda, with added still false; a control without a window gives the
            // same answer.
            if (existing.window == tool) return;
        }
        t.tools.push_back(Tool{tool, text != nullptr ? text : ""});
        added = true;
    });
    return added ? TRUE : FALSE;
}

void ToolTipCtrl::UpdateTipText(const char* text, HWND tool) {
    WithState(m_hWnd, [&](Tooltip& t) {
        for (Tool& existing : t.tools) {
            // A tip already showing keeps its old text until the next relayed move over the tool
            // calls ShowTip.
            if (existing.window == tool) existing.text = text != nullptr ? text : "";
        }
    });
}

void ToolTipCtrl::RelayEvent(const MSG* msg) {
    if (m_hWnd == 0 || msg == nullptr) return;
    if (msg->message != WM_MOUSEMOVE) {
        // Buttons and the wheel hide the tip; messages outside this range leave it as it is.
        if (msg->message >= WM_LBUTTONDOWN && msg->message <= WM_MOUSELAST) Pop(m_hWnd);
        return;
    }
    bool active = false;
    std::vector<Tool> tools;
    WithState(m_hWnd, [&](Tooltip& t) {
        active = t.active;
        // A copy, since Over and ShowTip below call window functions. Where tools overlap, the one
        // added first wins.
        tools = t.tools;
    });
    for (const Tool& tool : tools) {
        if (active && Over(tool.window, msg->pt)) {
            ShowTip(m_hWnd, tool.window, tool.text);
            return;
        }
    }
    // Reached when the cursor is over no tool, and also for each move while the control is
    // inactive.
    Pop(m_hWnd);
}

void ToolTipCtrl::Activate(BOOL active) {
    if (m_hWnd != 0) SendMessageA(m_hWnd, TTM_ACTIVATE, active, 0);
}

int ToolTipCtrl::SetMaxTipWidth(int width) {
    return m_hWnd != 0 ? static_cast<int>(SendMessageA(m_hWnd, TTM_SETMAXTIPWIDTH, 0, width)) : 0;
}

void ToolTipCtrl::SetMargin(const RECT& margin) {
    // Stored without resizing a visible tip; ShowTip applies it the next time.
    WithState(m_hWnd, [&](Tooltip& t) { t.margin = margin; });
}

void ToolTipCtrl::SetTipTextColor(COLORREF colour) {
    if (m_hWnd != 0) SendMessageA(m_hWnd, TTM_SETTIPTEXTCOLOR, colour, 0);
}

void ToolTipCtrl::SetDelayTime(WPARAM which, int milliseconds) {
    // The delay travels in a 16-bit word that the window reads as signed: 0 to 32767 arrive
    // unchanged, and -1 arrives as -1 and selects the default.
    if (m_hWnd != 0)
        SendMessageA(m_hWnd, TTM_SETDELAYTIME, which,
                     MAKELPARAM(static_cast<WORD>(milliseconds), 0));
}

namespace mirel::desktop {

std::vector<std::string> ShownTips() {
    std::vector<std::pair<HWND, Tooltip>> shown;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& [hwnd, state] : g_tooltips) {
            // Copied out so that Pop, which locks again, can run in the loop below.
            if (state.shown) shown.emplace_back(hwnd, state);
        }
    }
    std::vector<std::string> tips;
    POINT cursor{};
    GetCursorPos(&cursor);
    for (const auto& [hwnd, state] : shown) {
        // The control watches the cursor itself: a tip goes once the cursor
        // has left its tool, relayed or not.
        if (!Over(state.shown_for, cursor)) {
            Pop(hwnd);
            continue;
        }
        if (!IsWindowVisible(hwnd)) continue;
        std::string line = "tip \"" + GetWindowTextString(hwnd) + "\"";
        if (state.max_width != -1) line += " width=" + std::to_string(state.max_width);
        const RECT& m = state.margin;
        if (m.left != 0 || m.top != 0 || m.right != 0 || m.bottom != 0)
            line += " margins=" + MarginText(m);
        if (state.colour != RGB_W(0, 0, 0)) line += " colour=" + ColourName(state.colour);
        if (state.delays[TTDT_INITIAL] != kDefaultInitialDelay)
            line += " delay=" + std::to_string(state.delays[TTDT_INITIAL]);
        tips.push_back(line);
    }
    return tips;
}

}  // namespace mirel::desktop
