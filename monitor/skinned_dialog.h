// CSkinnedDialog: a dialog drawn over a bitmap, optionally see-through, that
// can be dragged by any point of its surface.
//
// Nothing is drawn: what the dialog would paint is recorded (PaintLog,
// begun anew by each background erase) and shown in its rendering ("paint"
// lines), with its bitmap, style, drag flag and layered state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/dialog.h"

constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr WPARAM HTCAPTION = 2;

// A bitmap file's size: "BM", then the info header's width (offset 18) and
// height (offset 22, either sign); false for anything else.
bool ReadBitmapSize(const uint8_t* bytes, size_t size, int* width, int* height);

class CSkinnedDialog : public Dialog {
  public:
    explicit CSkinnedDialog(DialogTemplate tmpl);
    ~CSkinnedDialog() override;

    BOOL SetBitmapFromResource(UINT resource_id);
    BOOL SetBitmapFromFile(const char* path);
    // A bitmap of the given size (0 for either: no bitmap, returns 0).
    BOOL SetBitmap(int width, int height);
    void SetBackgroundStyle(DWORD style);
    void SetDragToMove(BOOL on) { m_bDragToMove = on != FALSE; }
    BOOL SetTransparency(BYTE alpha);
    BOOL SetTransparentColor(uint32_t colour, BOOL on);

    // The client area's size (what OnSize reports).
    void OnSize(int width, int height);
    // Paints the background as the style says (recorded).
    BOOL OnEraseBkgnd();
    void OnLButtonDown(int x, int y);

    bool HasBitmap() const { return m_BitmapWidth > 0; }
    const std::vector<std::string>& PaintLog() const { return m_PaintLog; }
    std::string Render() const override;

  protected:
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
    // A line of what the dialog draws (after the background's lines).
    void RecordPaint(const std::string& line) { m_PaintLog.push_back(line); }

  private:
    void Blit(int x, int y);

    bool m_bDragToMove = true;
    int m_BitmapWidth = 0;
    int m_BitmapHeight = 0;
    DWORD m_Style = 0;
    int m_ClientWidth = 0;
    int m_ClientHeight = 0;
    bool m_bLayered = false;
    int m_Alpha = 255;
    bool m_bColourKey = false;
    uint32_t m_ColourKey = 0;
    std::vector<std::string> m_PaintLog;
};
