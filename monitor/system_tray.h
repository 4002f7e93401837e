// CSystemTray: one icon in the shell's notification area for a program. It
// adds, changes, hides and removes the icon, keeps its tip, turns the
// icon's mouse events into a context menu and a default command, adds the
// icon again when the shell starts again ("TaskbarCreated"), and animates
// the icon through a list of icons on a timer.
//
// The icon's messages reach an invisible pop-up window of its own. Menus
// come from the menu tables of platform/desktop/menu.h: the menu whose
// resource id is the icon's id, its first pop-up.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop/menu.h"
#include "platform/desktop/shell_tray.h"
#include "platform/desktop/window.h"

// What an owner does with the pop-up menu just before it is shown.
class ITrayMenuHook {
  public:
    virtual ~ITrayMenuHook() = default;
    virtual void PrepareTrayMenu(HMENU menu) = 0;
};

constexpr UINT kTrayAnimationTimer = 4567;

class CSystemTray {
  public:
    CSystemTray();
    virtual ~CSystemTray();
    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;

    // 0 and a disabled tray below version 4 of the system; else whether
    // the icon shows (1 when hidden). An icon the shell does not take (it
    // is not running) is added when it starts, as one ShowIcon could not
    // add.
    BOOL Create(HWND parent, UINT callback_message, const char* tip, HICON icon, UINT id,
                BOOL hidden);
    BOOL ShowIcon();
    BOOL RemoveIcon();
    BOOL HideIcon();
    BOOL UnhideIcon();
    BOOL SetIcon(HICON icon);
    // An icon resource by id (loaded as a shared icon: the id is the icon).
    BOOL SetIconResource(UINT resource_id) { return SetIcon(resource_id); }
    // One of the system's stock icons (IDI_...).
    BOOL SetStandardIcon(uintptr_t stock_id);
    HICON GetIcon() const;
    // Tip cut to 63 characters.
    BOOL SetTooltipText(const char* text);
    std::string GetTooltipText() const;
    BOOL SetNotificationWnd(HWND window);
    HWND GetNotificationWnd() const { return m_nid.hWnd; }
    BOOL SetTargetWnd(HWND window);
    HWND GetTargetWnd() const { return m_hTargetWnd; }
    BOOL SetCallbackMessage(UINT message);
    UINT GetCallbackMessage() const { return m_nid.uCallbackMessage; }
    // The menu's default item (checked against the menu); by position or by
    // command id.
    BOOL SetMenuDefaultItem(UINT item, BOOL by_position);
    void GetMenuDefaultItem(UINT* item, BOOL* by_position) const;
    BOOL SetIconList(const std::vector<HICON>& icons);
    BOOL SetIconList(UINT first_id, UINT last_id);
    BOOL Animate(UINT delay_ms, int seconds);
    BOOL StepAnimation();
    BOOL StopAnimation();
    void SetMenuHook(ITrayMenuHook* hook) { m_pHook = hook; }
    // Hides a window into the tray (its caption animated to the tray when
    // forced or when the system animates minimising; owned by a hidden
    // window, so without a taskbar button; its visible style removed) and
    // brings it back (animated from the tray, no owner, visible, redrawn,
    // activated and in the foreground).
    void MinimiseToTray(HWND window, BOOL force_animation);
    void MaximiseFromTray(HWND window, BOOL force_animation);
    // Where the tray is: the shell's tray window ("Shell_TrayWnd") narrowed
    // to its "TrayNotifyWnd" child without the clock ("TrayClockWClass");
    // without one, 100 pixels at the end of the taskbar; failing that the
    // bottom-right 150 x 30 pixels of the work area.
    static void GetTrayWndRect(RECT* rect);
    // The hidden window that owns the windows minimised to the tray (one
    // per process, made again when it has gone).
    static HWND HiddenOwner();
    bool IsEnabled() const { return m_bEnabled; }
    bool IsHidden() const { return m_bHidden; }
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The mouse events of the icon: the menu and the default command.
    virtual LRESULT OnTrayIconNotify(WPARAM id, LPARAM mouse_message);
    virtual void PrepareTrayMenu(HMENU menu);

  protected:
    virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);

  private:
    static LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    void InstallIconPending();
    BOOL Notify(DWORD message, UINT flags);

    NOTIFYICONDATAA m_nid{};
    bool m_bEnabled = false;
    bool m_bHidden = true;
    bool m_bRemoved = true;
    bool m_bShowIconPending = false;
    UINT m_uCreationFlags = 0;
    UINT m_DefaultMenuItemID = 0;
    BOOL m_DefaultMenuItemByPos = FALSE;
    HWND m_hTargetWnd = 0;
    std::vector<HICON> m_IconList;
    uintptr_t m_uIDTimer = 0;
    int64_t m_StartTimeNs = 0;
    int m_nAnimationPeriod = 0;
    size_t m_nCurrentIcon = 0;
    HICON m_hSavedIcon = 0;
    ITrayMenuHook* m_pHook = nullptr;
    HWND m_hWnd = 0;
};
