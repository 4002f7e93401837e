/*
 * Turns key names into strokes and delivers them as key messages, keeping each thread's focus
 * window and key state. PressKeys parses the text, picks a target for each stroke, updates the
 * state through NoteKeyMessage and then hands the message to RunMessage. The state is
 * thread-local, so no lock is used, and keys and focus set on one thread are not seen on another.
 */
#include "platform/desktop/keyboard.h"

#include <array>
#include <cctype>
#include <sstream>

#include "platform/desktop/dialog.h"
#include "platform/desktop/window.h"

namespace {

thread_local std::array<bool, 256> t_keys_down{};
thread_local HWND t_focus = 0;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The virtual key of a key's name, 0 when unknown.
UINT KeyOfName(const std::string& name) {
    if (name == "ctrl" || name == "control") return VK_CONTROL;
    if (name == "shift") return VK_SHIFT;
    if (name == "alt") return VK_MENU;
    if (name == "space") return VK_SPACE;
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])) != 0) {
        return static_cast<UINT>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    // Both digits are checked before stoi, so it cannot throw. "f12" gives VK_F1 + 11; "f13" falls
    // through to 0. A lone "f" was already taken as a letter.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
        std::isdigit(static_cast<unsigned char>(name[1])) != 0 &&
        (name.size() == 2 || std::isdigit(static_cast<unsigned char>(name[2])) != 0)) {
        const int n = std::stoi(name.substr(1));
        if (n >= 1 && n <= 12) return static_cast<UINT>(VK_F1 + n - 1);
    }
    return 0;
}

bool IsModifier(UINT vk) {
    return vk == VK_CONTROL || vk == VK_SHIFT || vk == VK_MENU;
}

// Whether window lies in (or is) top.
bool Within(HWND window, HWND top) {
    // The limit ends the walk even if the parent chain is circular; a window 64 or more levels
    // below top counts as outside.
    for (int depth = 0; window != 0 && depth < 64; ++depth) {
        if (window == top) return true;
        window = GetParent(window);
    }
    return false;
}

}  // namespace

int16_t GetKeyState(int vk) {
    // -32768 has just the high bit of the 16 set, so callers test for a negative value.
    return vk >= 0 && vk < 256 && t_keys_down[static_cast<size_t>(vk)] ? int16_t{-32768}
                                                                       : int16_t{0};
}

HWND SetFocus(HWND hwnd) {
    const HWND before = GetFocus();
    // The handle's upper bits hold the slot of the process that owns it. A refusal leaves the
    // focus as it was.
    if (hwnd != 0 && (!IsWindow(hwnd) || (hwnd >> 16) != mirel::desktop::OwnSlot())) return 0;
    if (hwnd == before) return before;
    // Set before either message goes out, so a handler that calls GetFocus sees the new window.
    t_focus = hwnd;
    if (before != 0) SendMessageA(before, WM_KILLFOCUS, static_cast<WPARAM>(hwnd), 0);
    // The WM_KILLFOCUS handler may have moved the focus again; then this window no longer has it
    // and is not told that it does.
    if (hwnd != 0 && t_focus == hwnd)
        SendMessageA(hwnd, WM_SETFOCUS, static_cast<WPARAM>(before), 0);
    return before;
}

HWND GetFocus() {
    // A destroyed window is dropped on the next query, so SetFocus sends no WM_KILLFOCUS to it.
    if (t_focus != 0 && !IsWindow(t_focus)) t_focus = 0;
    return t_focus;
}

namespace mirel::desktop {

bool ParseKeys(const std::string& keys, std::vector<KeyStroke>* strokes) {
    std::vector<UINT> held;
    std::istringstream in(Lower(keys));
    std::string name;
    while (std::getline(in, name, '+')) {
        const UINT vk = KeyOfName(name);
        if (vk == 0) return false;
        held.push_back(vk);
    }
    // Modifiers first, then exactly one key.
    if (held.empty() || IsModifier(held.back())) return false;
    for (size_t i = 0; i + 1 < held.size(); ++i) {
        if (!IsModifier(held[i])) return false;
    }
    // Reached only when all names are valid, so a failed parse leaves the caller's strokes
    // untouched. "ctrl+u" gives ctrl down, u down, u up, ctrl up.
    strokes->clear();
    for (UINT vk : held) strokes->push_back(KeyStroke{vk, true});
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        strokes->push_back(KeyStroke{*it, false});
    return true;
}

bool PressKeys(HWND window, const std::string& keys) {
    std::vector<KeyStroke> strokes;
    if (!ParseKeys(keys, &strokes) || !IsWindow(window)) return false;
    for (const KeyStroke& k : strokes) {
        // Read again for each stroke, because handling the one before may have moved the focus or
        // hidden its window.
        const HWND focus = GetFocus();
        const HWND target =
            focus != 0 && Within(focus, window) && IsWindowVisible(focus) ? focus : window;
        if (!IsWindow(target)) break;  // a key closed the window
        // lParam: repeat count 1; a key-up also has the previous-state and
        // transition bits.
        MSG msg{target, k.down ? WM_KEYDOWN : WM_KEYUP,
                k.vk,   k.down ? LPARAM{1} : static_cast<LPARAM>(0xC0000001u),
                0,      {0, 0}};
        // Must come before RunMessage, so that GetKeyState in the handlers already counts this
        // key.
        NoteKeyMessage(msg);
        RunMessage(&msg);
    }
    return true;
}

void NoteKeyMessage(const MSG& msg) {
    // The bound on wParam keeps the index inside the 256-entry array.
    if ((msg.message != WM_KEYDOWN && msg.message != WM_KEYUP) || msg.wParam >= 256) return;
    t_keys_down[msg.wParam] = msg.message == WM_KEYDOWN;
}

}  // namespace mirel::desktop
