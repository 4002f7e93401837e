/*
 * Keeps a dialog's background state and turns each erase into lines of text. The bitmap setters
 * end in SetBitmap, which holds a size and no pixels; WM_SIZE supplies the client size through
 * OnSize, and OnEraseBkgnd combines the two according to m_Style. Render appends the state and the
 * recorded lines to the base dialog's output. Style 4 takes its size from the bitmap at the moment
 * the style is set, so the bitmap has to be loaded first.
 */
#include "monitor/skinned_dialog.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/win32/file_system.h"

bool ReadBitmapSize(const uint8_t* bytes, size_t size, int* width, int* height) {
    // 26 bytes are needed because the height's four bytes sit at offsets 22 to 25.
    if (bytes == nullptr || size < 26 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    auto i32 = [&](size_t at) {
        return static_cast<int32_t>(static_cast<uint32_t>(bytes[at]) |
                                    static_cast<uint32_t>(bytes[at + 1]) << 8 |
                                    static_cast<uint32_t>(bytes[at + 2]) << 16 |
                                    static_cast<uint32_t>(bytes[at + 3]) << 24);
    };
    const int32_t w = i32(18);
    int32_t h = i32(22);
    // A negative height marks rows stored top down, so -480 counts as 480. INT32_MIN has no
    // positive counterpart; it stays negative and the next test rejects it.
    if (h < 0 && h != INT32_MIN) h = -h;
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return false;
    *width = w;
    *height = h;
    return true;
}

CSkinnedDialog::CSkinnedDialog(DialogTemplate tmpl) : Dialog(std::move(tmpl)) {}

CSkinnedDialog::~CSkinnedDialog() = default;

BOOL CSkinnedDialog::SetBitmapFromResource(UINT) {
    // The program carries no bitmap resources.
    return SetBitmap(0, 0);
}

BOOL CSkinnedDialog::SetBitmapFromFile(const char* path) {
    std::string linux_path;
    if (path == nullptr || !mirel::win32::MapPath(path, &linux_path)) return SetBitmap(0, 0);
    std::ifstream in(linux_path, std::ios::binary);
    uint8_t header[26] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    int width = 0;
    int height = 0;
    // A failed open and a file under 26 bytes both leave the stream in a failed state.
    // SetBitmap(0, 0) then also drops the bitmap held before.
    if (!in || !ReadBitmapSize(header, sizeof header, &width, &height)) return SetBitmap(0, 0);
    return SetBitmap(width, height);
}

BOOL CSkinnedDialog::SetBitmap(int width, int height) {
    // Cleared first so that a refused size leaves both at zero; HasBitmap looks at the width alone
    // and relies on this.
    m_BitmapWidth = m_BitmapHeight = 0;
    if (width <= 0 || height <= 0) return FALSE;
    m_BitmapWidth = width;
    m_BitmapHeight = height;
    if (m_hWnd != 0) InvalidateRect(m_hWnd, nullptr, TRUE);
    return TRUE;
}

void CSkinnedDialog::SetBackgroundStyle(DWORD style) {
    m_Style = style;
    if (style == 4 && HasBitmap()) {
        if (m_hWnd != 0) {
            SetWindowPos(m_hWnd, 0, 0, 0, m_BitmapWidth, m_BitmapHeight,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        // Called directly so that the client size is recorded even before there is a window.
        OnSize(m_BitmapWidth, m_BitmapHeight);
    }
}

BOOL CSkinnedDialog::SetTransparency(BYTE alpha) {
    m_Alpha = alpha;
    m_bLayered = alpha != 255;
    return TRUE;
}

BOOL CSkinnedDialog::SetTransparentColor(uint32_t colour, BOOL on) {
    m_bColourKey = on != FALSE;
    m_ColourKey = colour;
    // Either effect is enough: switching the colour key off keeps the dialog layered while alpha
    // is, say, 128.
    m_bLayered = m_bColourKey || m_Alpha != 255;
    return TRUE;
}

void CSkinnedDialog::OnSize(int width, int height) {
    m_ClientWidth = width;
    m_ClientHeight = height;
}

void CSkinnedDialog::Blit(int x, int y) {
    char line[64];
    std::snprintf(line, sizeof line, "copy %dx%d at %d,%d", m_BitmapWidth, m_BitmapHeight, x, y);
    m_PaintLog.emplace_back(line);
}

BOOL CSkinnedDialog::OnEraseBkgnd() {
    m_PaintLog.clear();
    m_PaintLog.emplace_back("erase");
    if (!HasBitmap()) return TRUE;
    switch (m_Style) {
        case 1:
            // Both steps are above zero once HasBitmap holds, so the loops end. A 100x50 bitmap on
            // a 250x80 client gives x 0, 100 and 200 at y 0 and 50: six copies.
            for (int y = 0; y < m_ClientHeight; y += m_BitmapHeight) {
                for (int x = 0; x < m_ClientWidth; x += m_BitmapWidth) Blit(x, y);
            }
            break;
        case 2:
            // A bitmap larger than the client gets a negative origin: width 300 on 200 starts at
            // -50.
            Blit((m_ClientWidth - m_BitmapWidth) / 2, (m_ClientHeight - m_BitmapHeight) / 2);
            break;
        case 3: {
            char line[64];
            std::snprintf(line, sizeof line, "stretch %dx%d to %dx%d", m_BitmapWidth,
                          m_BitmapHeight, m_ClientWidth, m_ClientHeight);
            m_PaintLog.emplace_back(line);
            break;
        }
        default:
            Blit(0, 0);
            break;
    }
    return TRUE;
}

void CSkinnedDialog::OnLButtonDown(int x, int y) {
    if (m_bDragToMove && m_hWnd != 0) {
        // A press reported as being on the caption makes the default handling start a window move.
        PostMessageA(m_hWnd, WM_NCLBUTTONDOWN, HTCAPTION,
                     static_cast<LPARAM>(MAKEWPARAM(static_cast<WORD>(x), static_cast<WORD>(y))));
    }
}

std::string CSkinnedDialog::Render() const {
    std::string out = Dialog::Render();
    char line[160];
    std::snprintf(line, sizeof line, "  skin bitmap=%dx%d style=%u drag=%d layered=%d alpha=%d\n",
                  m_BitmapWidth, m_BitmapHeight, static_cast<unsigned>(m_Style),
                  m_bDragToMove ? 1 : 0, m_bLayered ? 1 : 0, m_Alpha);
    out += line;
    for (const std::string& painted : m_PaintLog) out += "  paint " + painted + "\n";
    return out;
}

LRESULT CSkinnedDialog::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_ERASEBKGND) return OnEraseBkgnd();
    if (message == WM_SIZE) {
        // An lparam of 0x00F00140 gives width 320 from the low word and height 240 from the high
        // word.
        OnSize(LOWORD(static_cast<uintptr_t>(lparam)), HIWORD(static_cast<uintptr_t>(lparam)));
        return 0;
    }
    return Dialog::WindowProc(message, wparam, lparam);
}
