// The shell's notification area (the tray), as a program reaches it:
// Shell_NotifyIconA with the 88-byte NOTIFYICONDATAA record, the registered
// message "TaskbarCreated" that the shell broadcasts when it starts again,
// and the callback message through which the icon's mouse events reach the
// program's window.
//
// There is no shell process: the notification area is kept in the program's
// own process, fed only with the encoded 88-byte records. People and tools
// see it through the desktop's inspection request "tray" on any window of
// the program (one line per icon); "tray click <id> <mouse message>"
// delivers a mouse event as the shell would (the callback message posted to
// the icon's window with wParam = id, lParam = the mouse message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/window_types.h"

// The record in its first (88-byte) form.
struct NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    char szTip[64];
};
constexpr size_t kNotifyIconDataSize = 88;
static_assert(sizeof(NOTIFYICONDATAA) == kNotifyIconDataSize);

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;

// Adds, changes or deletes the icon (hWnd, uID). FALSE for a record of
// another size, an add of an icon that is there, a change or delete of one
// that is not, and while the shell is down.
BOOL Shell_NotifyIconA(DWORD message, const NOTIFYICONDATAA* data);

namespace mirel::desktop {

// Field by field, little-endian; the tip is cut to 63 characters and
// terminated. Decode takes exactly 88 bytes.
void EncodeNotifyIconData(const NOTIFYICONDATAA& data, uint8_t out[kNotifyIconDataSize]);
bool DecodeNotifyIconData(const uint8_t* in, size_t size, NOTIFYICONDATAA* data);

struct TrayIcon {
    HWND hwnd = 0;
    UINT id = 0;
    UINT callback = 0;
    HICON icon = 0;
    std::string tip;
};
// The icons in the notification area, in the order they were added.
std::vector<TrayIcon> TrayIcons();
// "icon <id> window=0x... callback=0x... image=<icon> tip=\"...\"" per icon,
// or "no icons".
std::string RenderTray();
// The shell goes down (every icon is gone, adds fail) or comes back (adds
// work again and "TaskbarCreated" is broadcast to every top-level window).
void SetShellRunning(bool running);

}  // namespace mirel::desktop
