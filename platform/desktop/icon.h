// Icons: a program's icon resources and icon files (.ico).
//
// Nothing is drawn, so an icon is what it came from: a resource icon is its
// resource id (as the tray's and the programs' tables give it, never
// destroyed); an icon loaded from a file is a handle from 0x10000 up that
// remembers the file's path as the program named it and the size taken,
// until DestroyIcon. Windows keep two icons (WM_SETICON, window.h), buttons
// and pictures one (BM_SETIMAGE, STM_SETICON, dialog.h); renderings name
// them (IconSource).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/desktop/window.h"

constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_LOADFROMFILE = 0x0010;
constexpr UINT LR_DEFAULTSIZE = 0x0040;

// With LR_LOADFROMFILE and IMAGE_ICON: the icon file at name (a Windows
// path), the image of the size asked (cx, cy; 0 with LR_DEFAULTSIZE, or 0
// alone, is 32) or else the first; 0 when the file is missing or not an
// icon file. Other requests give 0.
HICON LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags);
// Frees an icon loaded from a file; resource icons stay (TRUE).
BOOL DestroyIcon(HICON icon);

// The system's stock icons, and LoadIconA: a resource icon of the program
// (its id), or with no instance one of the system's.
constexpr uintptr_t IDI_APPLICATION = 32512;
constexpr uintptr_t IDI_HAND = 32513;
constexpr uintptr_t IDI_QUESTION = 32514;
constexpr uintptr_t IDI_EXCLAMATION = 32515;
constexpr uintptr_t IDI_ASTERISK = 32516;
constexpr uintptr_t IDI_WINLOGO = 32517;
HICON LoadIconA(HINSTANCE instance, uintptr_t id);

constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;
// SM_CXICON and SM_CYICON: 32; other metrics 0.
int GetSystemMetrics(int index);

// Records "icon=<source> at <x>,<y>" in what the paint behind hdc drew
// (window.h); FALSE for no icon or no window.
BOOL DrawIcon(HDC hdc, int x, int y, HICON icon);

namespace mirel::desktop {

constexpr HICON kFirstFileIcon = 0x10000;

// An icon file: a 6-byte header (reserved 0, type 1, count) and count
// 16-byte entries (width and height, 0 meaning 256, colours, reserved,
// planes, bits per pixel, the image's size and offset, little-endian), each
// image inside the file.
struct IconImage {
    int width = 0;
    int height = 0;
    int bits = 0;
};
constexpr size_t kIconHeaderSize = 6;
constexpr size_t kIconEntrySize = 16;
constexpr size_t kMaxIconImages = 64;
struct IconFile {
    size_t count = 0;
    IconImage images[kMaxIconImages];
};
// False for anything else, for no image or more than kMaxIconImages, and
// for an image outside the file.
bool ParseIconFile(const uint8_t* bytes, size_t size, IconFile* file);

// What a minimised window paints: icon in the middle of the window's client
// area (SM_CXICON by SM_CYICON), drawn through dc.
BOOL DrawIconCentred(HWND hwnd, HDC dc, HICON icon);

// "138" for a resource icon, "hand" (and the other stock names) for one of
// the system's, "<path> <w>x<h>" for one from a file, "" for none or an
// icon destroyed.
std::string IconSource(HICON icon);

}  // namespace mirel::desktop
