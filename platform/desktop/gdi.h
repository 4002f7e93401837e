// Fonts, colours and text drawing, as the programs' controls use them.
//
// Nothing is drawn. A font is a handle to what it was made of (face,
// height, weight, underline); controls keep theirs (WM_SETFONT,
// WM_GETFONT; the dialogs' controls start with the dialog font), and
// renderings name a font other than the dialog font. What a paint sets on
// its device context (SetTextColor, SetBkMode) is recorded in what the
// window drew (window.h), so renderings show it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop/window.h"

using COLORREF = uint32_t;
constexpr COLORREF RGB_W(int r, int g, int b) {
    return static_cast<COLORREF>(r | (g << 8) | (b << 16));
}

using HFONT = uint32_t;
using HBRUSH = uint32_t;

constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;

constexpr int32_t FW_NORMAL = 400;
constexpr size_t LF_FACESIZE = 32;
struct LOGFONTA {
    int32_t lfHeight;
    int32_t lfWidth;
    int32_t lfEscapement;
    int32_t lfOrientation;
    int32_t lfWeight;
    uint8_t lfItalic;
    uint8_t lfUnderline;
    uint8_t lfStrikeOut;
    uint8_t lfCharSet;
    uint8_t lfOutPrecision;
    uint8_t lfClipPrecision;
    uint8_t lfQuality;
    uint8_t lfPitchAndFamily;
    char lfFaceName[LF_FACESIZE];
};

HFONT CreateFontIndirectA(const LOGFONTA* font);
// For a font: copies its LOGFONTA (size must hold one) and returns its
// size; 0 for anything else.
int GetObjectA(HFONT font, int size, void* out);
// Frees a font made by CreateFontIndirectA (the dialog font stays).
BOOL DeleteObject(HFONT font);

// SetBkMode.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
// GetStockObject.
constexpr int NULL_BRUSH = 5;
// GetSysColor.
constexpr int COLOR_HIGHLIGHT = 13;
constexpr int COLOR_WINDOWTEXT = 8;

// Record "text colour #rrggbb" and "background transparent" (or opaque) in
// what the paint behind hdc drew; they return the value before (black,
// opaque).
COLORREF SetTextColor(HDC hdc, COLORREF colour);
int SetBkMode(HDC hdc, int mode);
HBRUSH GetStockObject(int object);
// COLOR_HIGHLIGHT: (49, 106, 197); COLOR_WINDOWTEXT: black; others white.
COLORREF GetSysColor(int index);

// MessageBeep's types are the message box's icons (MB_ICON...); nothing
// sounds.
BOOL MessageBeep(UINT type);

namespace mirel::desktop {

// The font of dialogs and their controls: "MS Sans Serif", height 8.
HFONT DialogFont();
// "\"MS Sans Serif\" 8", with " bold" (weight above normal) and
// " underline" as the font has them; "" for no font.
std::string FontName(HFONT font);
// "#rrggbb".
std::string ColourName(COLORREF colour);

}  // namespace mirel::desktop
