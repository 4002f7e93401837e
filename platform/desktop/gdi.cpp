/*
 * Answers the font and colour calls from a table of LOGFONTA copies and a few fixed values.
 * CreateFontIndirectA stores a copy under a new handle; GetObjectA and FontName read it back
 * through FindFont until DeleteObject erases it. One mutex guards the table and the handle
 * counter. The text-setting calls keep no state here and pass a line to RecordDrawing.
 */
#include "platform/desktop/gdi.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr HFONT kDialogFont = 1;
constexpr HFONT kFirstFont = 0x100;

std::mutex g_mutex;
std::map<HFONT, LOGFONTA> g_fonts;
HFONT g_next_font = kFirstFont;

LOGFONTA DialogLogFont() {
    LOGFONTA font{};
    font.lfHeight = 8;
    font.lfWeight = FW_NORMAL;
    // Copies at most 31 characters into the zeroed struct, so the last byte stays a terminator.
    std::strncpy(font.lfFaceName, "MS Sans Serif", LF_FACESIZE - 1);
    return font;
}

bool FindFont(HFONT handle, LOGFONTA* font) {
    // The dialog font is built on demand and has no table entry, so it needs no lock, and
    // DeleteObject on it finds nothing and returns FALSE.
    if (handle == kDialogFont) {
        *font = DialogLogFont();
        return true;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_fonts.find(handle);
    if (it == g_fonts.end()) return false;
    *font = it->second;
    return true;
}

}  // namespace

HFONT CreateFontIndirectA(const LOGFONTA* font) {
    if (font == nullptr) return 0;
    LOGFONTA copy = *font;
    // FontName reads the face as a C string, so a caller's unterminated name is cut to 31
    // characters here.
    copy.lfFaceName[LF_FACESIZE - 1] = '\0';
    std::lock_guard<std::mutex> lock(g_mutex);
    const HFONT handle = g_next_font++;
    g_fonts[handle] = copy;
    return handle;
}

int GetObjectA(HFONT font, int size, void* out) {
    LOGFONTA found;
    if (out == nullptr || size < static_cast<int>(sizeof(LOGFONTA)) || !FindFont(font, &found))
        return 0;
    std::memcpy(out, &found, sizeof found);
    return static_cast<int>(sizeof found);
}

BOOL DeleteObject(HFONT font) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_fonts.erase(font) != 0 ? TRUE : FALSE;
}

COLORREF SetTextColor(HDC hdc, COLORREF colour) {
    mirel::desktop::RecordDrawing(hdc, "text colour " + mirel::desktop::ColourName(colour));
    // The result is a constant, not the last colour set: two calls in a row both return black.
    return RGB_W(0, 0, 0);
}

int SetBkMode(HDC hdc, int mode) {
    mirel::desktop::RecordDrawing(
        hdc, mode == TRANSPARENT ? "background transparent" : "background opaque");
    return OPAQUE;
}

HBRUSH GetStockObject(int object) {
    return static_cast<HBRUSH>(0x8000 + object);
}

COLORREF GetSysColor(int index) {
    switch (index) {
        case COLOR_HIGHLIGHT:
            return RGB_W(49, 106, 197);
        case COLOR_WINDOWTEXT:
            return RGB_W(0, 0, 0);
        default:
            return RGB_W(255, 255, 255);
    }
}

BOOL MessageBeep(UINT) {
    return TRUE;
}

namespace mirel::desktop {

HFONT DialogFont() {
    return kDialogFont;
}

std::string FontName(HFONT handle) {
    LOGFONTA font;
    if (!FindFont(handle, &font)) return "";
    std::string name = "\"" + std::string(font.lfFaceName) + "\" " + std::to_string(font.lfHeight);
    if (font.lfWeight > FW_NORMAL) name += " bold";
    if (font.lfUnderline != 0) name += " underline";
    return name;
}

std::string ColourName(COLORREF colour) {
    char text[8];
    // Red sits in the low byte, so RGB_W(49, 106, 197), or 0xc56a31, prints as "#316ac5"; seven
    // characters and the terminator fill the buffer.
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour & 0xFF, (colour >> 8) & 0xFF,
                  (colour >> 16) & 0xFF);
    return text;
}

}  // namespace mirel::desktop
