// The keyboard: key messages to the focus window, the state of the keys as
// the thread has taken them, and F1 as a help request.
//
// A thread keeps its own focus window (SetFocus, GetFocus) and the state of
// every key as the key messages it took left it: GetKeyState tells whether
// Ctrl or Shift was held when the message being handled was typed. Keys come
// from a person or a tool through the inspection request "key" (PressKeys):
// they go to the focus window when it lies in the window typed at, else to
// that window, and each is taken as the thread's message loop would take it
// (the dialogs' pre-translation first, then the window procedure).
// DefWindowProc turns the key-down of F1 into WM_HELP for the window, which
// a child that does not answer it hands on to its parent (window.h).
#pragma once

#include <string>
#include <vector>

#include "platform/desktop/window_types.h"

constexpr int VK_SPACE = 0x20;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr int VK_MENU = 0x12;  // Alt
constexpr int VK_F1 = 0x70;    // VK_F1 + n - 1 is Fn, up to F12
// Letters and digits are their upper-case character ('U' is 0x55).

// What WM_HELP's lParam points to.
struct HELPINFO {
    UINT cbSize;
    int iContextType;  // HELPINFO_WINDOW: a control or window
    int iCtrlId;
    HWND hItemHandle;
    uintptr_t dwContextId;
    POINT MousePos;
};
constexpr int HELPINFO_WINDOW = 1;
constexpr int HELPINFO_MENUITEM = 2;

// Negative (high bit set) while the key is down for the calling thread.
int16_t GetKeyState(int vk);
// The calling thread's focus window; returns the one before. 0 takes the
// focus away; a window that is not of this process is refused (0). The
// window that loses the focus gets WM_KILLFOCUS (wParam: the one that takes
// it), the one that takes it WM_SETFOCUS (wParam: the one before).
HWND SetFocus(HWND hwnd);
HWND GetFocus();

namespace mirel::desktop {

struct KeyStroke {
    UINT vk = 0;
    bool down = true;
};

// "ctrl+shift+u", "f1", "alt+x": modifiers (ctrl, shift, alt) and one key
// (a letter, a digit, f1 to f12, space), any case. The strokes: the modifiers and
// the key down, then up in reverse order. False for anything else.
bool ParseKeys(const std::string& keys, std::vector<KeyStroke>* strokes);

// Types keys at a window of the calling thread (see above); false when
// the keys do not parse or the window is not there.
bool PressKeys(HWND window, const std::string& keys);

// Notes a key message the thread takes (WM_KEYDOWN, WM_KEYUP) in its key
// state; the message loop calls it.
void NoteKeyMessage(const MSG& msg);

}  // namespace mirel::desktop
