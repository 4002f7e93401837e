/*
 * Puts an icon in the taskbar's notification area and answers the mouse on it. Create makes a
 * hidden window, fills m_nid and sets m_bEnabled, without which the icon setters refuse; later
 * changes are stored in m_nid and reach the shell through Notify. m_bHidden, m_bRemoved and
 * m_bShowIconPending decide whether an add is due, now or when a taskbar appears. The hidden
 * window's WindowProc handles that event, the animation timer and, when Create got no parent, the
 * mouse callbacks. MinimiseToTray and MaximiseFromTray use none of this state.
 */
#include "monitor/system_tray.h"

#include <cstring>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/desktop/icon.h"
#include "platform/desktop/shell.h"
#include "platform/win32/os_version.h"

namespace {

constexpr const char* kTrayClass = "MirelSystemTrayWnd";
constexpr const char* kOwnerClass = "MirelTrayOwnerWnd";
// The end of the taskbar where the tray lies, when only the taskbar is known.
constexpr int kTrayLength = 100;
// The tray's guess when nothing is known: the work area's bottom-right corner.
constexpr int kDefaultTrayWidth = 150;
constexpr int kDefaultTrayHeight = 30;

// The shell broadcasts this message when it creates its taskbar. The number is registered on the
// first call and kept.
UINT TaskbarCreatedMessage() {
    static const UINT message = RegisterWindowMessageA("TaskbarCreated");
    return message;
}

bool SystemHasTray() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // A failed version query counts as having no tray, and Create then refuses.
    return GetVersionExA(&info) && info.dwMajorVersion >= 4;
}

bool MinimiseAnimates() {
    ANIMATIONINFO info{sizeof(ANIMATIONINFO), 0};
    return SystemParametersInfoA(SPI_GETANIMATION, sizeof info, &info, 0) && info.iMinAnimate != 0;
}

LRESULT OwnerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

}  // namespace

CSystemTray::CSystemTray() {
    m_nid.cbSize = kNotifyIconDataSize;
}

CSystemTray::~CSystemTray() {
    RemoveIcon();
    m_IconList.clear();
    if (m_hWnd != 0) {
        // With the user data cleared, StaticProc gives the messages sent by DestroyWindow default
        // handling instead of passing them to an object being destroyed.
        SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
    }
}

BOOL CSystemTray::Create(HWND parent, UINT callback_message, const char* tip, HICON icon, UINT id,
                         BOOL hidden) {
    m_bEnabled = SystemHasTray();
    if (!m_bEnabled) return FALSE;
    WNDCLASSA wc{};
    wc.lpfnWndProc = StaticProc;
    wc.lpszClassName = kTrayClass;
    RegisterClassA(&wc);  // a second registration of the class fails harmlessly
    m_hWnd = CreateWindowExA(0, kTrayClass, "", WS_POPUP, 0, 0, 0, 0, 0, nullptr, nullptr, this);
    if (m_hWnd == 0) {
        m_bEnabled = false;
        return FALSE;
    }
    // StaticProc finds the object through this value, so messages that arrive during
    // CreateWindowExA get default handling.
    SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<intptr_t>(this));
    TaskbarCreatedMessage();
    m_nid.cbSize = kNotifyIconDataSize;
    // The shell sends its callbacks to this window; with a parent given they go there and not to
    // WindowProc here.
    m_nid.hWnd = parent != 0 ? parent : m_hWnd;
    m_nid.uID = id;
    m_nid.hIcon = icon;
    m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_nid.uCallbackMessage = callback_message;
    std::memset(m_nid.szTip, 0, sizeof m_nid.szTip);
    // The buffer is zeroed and its last byte held back, so a long tip is cut but stays terminated.
    if (tip != nullptr) std::strncpy(m_nid.szTip, tip, sizeof m_nid.szTip - 1);
    m_bHidden = hidden != FALSE;
    m_uCreationFlags = m_nid.uFlags;
    if (m_bHidden) return TRUE;
    // A shell that is not running yet shows the icon when it starts.
    m_bRemoved = Shell_NotifyIconA(NIM_ADD, &m_nid) == FALSE;
    m_bShowIconPending = m_bRemoved;
    return m_bRemoved ? FALSE : TRUE;
}

BOOL CSystemTray::Notify(DWORD message, UINT flags) {
    // The flags stay in m_nid after the call, which is why InstallIconPending sets the creation
    // flags again before its add.
    m_nid.uFlags = flags;
    return Shell_NotifyIconA(message, &m_nid);
}

BOOL CSystemTray::ShowIcon() {
    if (!m_bEnabled) return FALSE;
    // The shell refuses to add an icon it already has. RemoveIcon also sets m_bHidden and clears
    // the pending flag, so both are settled after this call.
    if (!m_bRemoved) RemoveIcon();
    m_uCreationFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    // Asked to show: an add the shell refuses now is made when it starts
    // again.
    m_bHidden = false;
    if (!Notify(NIM_ADD, m_uCreationFlags)) {
        m_bShowIconPending = true;
        return FALSE;
    }
    m_bRemoved = false;
    return TRUE;
}

BOOL CSystemTray::RemoveIcon() {
    m_bShowIconPending = false;
    if (!m_bEnabled) return FALSE;
    if (m_bRemoved) return TRUE;
    Notify(NIM_DELETE, 0);
    // Marking it hidden as well keeps InstallIconPending from bringing a removed icon back when
    // the taskbar is created anew. HideIcon sets m_bHidden alone.
    m_bRemoved = m_bHidden = true;
    return TRUE;
}

BOOL CSystemTray::HideIcon() {
    if (!m_bEnabled) return FALSE;
    if (m_bRemoved || m_bHidden) return TRUE;
    Notify(NIM_DELETE, 0);
    m_bHidden = true;
    return TRUE;
}

BOOL CSystemTray::UnhideIcon() {
    if (!m_bEnabled) return FALSE;
    // Either flag is reason to add, so this also brings back an icon taken away by RemoveIcon.
    if (!m_bRemoved && !m_bHidden) return TRUE;
    m_uCreationFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_bHidden = false;
    if (!Notify(NIM_ADD, m_uCreationFlags)) {
        m_bShowIconPending = true;
        return FALSE;
    }
    m_bRemoved = false;
    return TRUE;
}

BOOL CSystemTray::SetIcon(HICON icon) {
    if (!m_bEnabled) return FALSE;
    m_nid.hIcon = icon;
    // While hidden, the change is only stored; the next add carries it, as the creation flags
    // cover icon, tip and callback message.
    if (m_bHidden) return TRUE;
    return Notify(NIM_MODIFY, NIF_ICON);
}

BOOL CSystemTray::SetStandardIcon(uintptr_t stock_id) {
    const HICON icon = LoadIconA(nullptr, stock_id);
    // An icon that fails to load leaves the current one in place.
    return icon != 0 ? SetIcon(icon) : FALSE;
}

HICON CSystemTray::GetIcon() const {
    return m_bEnabled ? m_nid.hIcon : 0;
}

BOOL CSystemTray::SetTooltipText(const char* text) {
    if (!m_bEnabled) return FALSE;
    std::memset(m_nid.szTip, 0, sizeof m_nid.szTip);
    if (text != nullptr) std::strncpy(m_nid.szTip, text, sizeof m_nid.szTip - 1);
    if (m_bHidden) return TRUE;
    return Notify(NIM_MODIFY, NIF_TIP);
}

std::string CSystemTray::GetTooltipText() const {
    return m_bEnabled ? m_nid.szTip : "";
}

BOOL CSystemTray::SetNotificationWnd(HWND window) {
    if (!m_bEnabled || window == 0 || !IsWindow(window)) return FALSE;
    m_nid.hWnd = window;
    if (m_bHidden) return TRUE;
    return Notify(NIM_MODIFY, 0);
}

BOOL CSystemTray::SetTargetWnd(HWND window) {
    if (!m_bEnabled) return FALSE;
    // OnTrayIconNotify ignores the mouse while this is 0.
    m_hTargetWnd = window;
    return TRUE;
}

BOOL CSystemTray::SetCallbackMessage(UINT message) {
    if (!m_bEnabled) return FALSE;
    m_nid.uCallbackMessage = message;
    if (m_bHidden) return TRUE;
    return Notify(NIM_MODIFY, NIF_MESSAGE);
}

BOOL CSystemTray::SetMenuDefaultItem(UINT item, BOOL by_position) {
    if (!m_bEnabled) return FALSE;
    if (m_DefaultMenuItemID == item && m_DefaultMenuItemByPos == by_position) return TRUE;
    m_DefaultMenuItemID = item;
    m_DefaultMenuItemByPos = by_position;
    // The icon's ID doubles as the resource ID of its menu. This copy only shows whether the popup
    // accepts the item; OnTrayIconNotify loads its own and applies the stored default there.
    HMENU bar = LoadMenuA(nullptr, m_nid.uID);
    if (bar == nullptr) return FALSE;
    HMENU popup = GetSubMenu(bar, 0);
    BOOL ok = FALSE;
    if (popup != nullptr) ok = ::SetMenuDefaultItem(popup, item, by_position);
    DestroyMenu(bar);
    return ok;
}

void CSystemTray::GetMenuDefaultItem(UINT* item, BOOL* by_position) const {
    *item = m_DefaultMenuItemID;
    *by_position = m_DefaultMenuItemByPos;
}

BOOL CSystemTray::SetIconList(const std::vector<HICON>& icons) {
    if (!m_bEnabled) return FALSE;
    m_IconList = icons;
    return TRUE;
}

BOOL CSystemTray::SetIconList(UINT first_id, UINT last_id) {
    // Both ends belong to the range, so 101 to 104 gives four entries. A reversed range leaves the
    // old list as it was.
    if (!m_bEnabled || first_id > last_id) return FALSE;
    m_IconList.clear();
    for (UINT id = first_id; id <= last_id; ++id) m_IconList.push_back(id);
    return TRUE;
}

BOOL CSystemTray::Animate(UINT delay_ms, int seconds) {
    if (m_IconList.empty() || m_hWnd == 0) return FALSE;
    // Stopping first puts the saved icon back, so GetIcon below picks up the resting icon and not
    // a frame of the earlier run.
    StopAnimation();
    m_nCurrentIcon = 0;
    m_StartTimeNs = mirel::clock::NowNs();
    m_nAnimationPeriod = seconds;
    m_hSavedIcon = GetIcon();
    m_uIDTimer = SetTimer(m_hWnd, kTrayAnimationTimer, delay_ms, nullptr);
    return m_uIDTimer != 0;
}

BOOL CSystemTray::StepAnimation() {
    if (m_IconList.empty()) return FALSE;
    // Advances before showing: three icons appear as entries 1, 2, 0, 1. The remainder also keeps
    // the index in range if a shorter list was set meanwhile: 5 + 1 over 3 entries gives 0.
    m_nCurrentIcon = (m_nCurrentIcon + 1) % m_IconList.size();
    return SetIcon(m_IconList[m_nCurrentIcon]);
}

BOOL CSystemTray::StopAnimation() {
    // A nonzero timer ID is the sign that an animation is running.
    if (m_uIDTimer == 0) return FALSE;
    KillTimer(m_hWnd, m_uIDTimer);
    m_uIDTimer = 0;
    if (m_hSavedIcon != 0) SetIcon(m_hSavedIcon);
    m_hSavedIcon = 0;
    return TRUE;
}

HWND CSystemTray::HiddenOwner() {
    // Made on first need, and made again once it is gone: a window goes with
    // the thread that made it, and a dead owner would keep nothing off the
    // taskbar.
    static std::mutex mutex;
    static HWND owner = 0;
    // The lock spans both the check and the creation, so two threads cannot each make an owner.
    std::lock_guard<std::mutex> lock(mutex);
    if (owner == 0 || !IsWindow(owner)) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = OwnerProc;
        wc.lpszClassName = kOwnerClass;
        RegisterClassA(&wc);
        owner =
            CreateWindowExA(0, kOwnerClass, "", WS_POPUP, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    }
    return owner;
}

void CSystemTray::GetTrayWndRect(RECT* rect) {
    // Tries ever rougher sources: the notification area's window, the taskbar's position, then a
    // corner of the work area.
    const HWND tray = FindWindowA("Shell_TrayWnd", nullptr);
    if (tray != 0 && GetWindowRect(tray, rect)) {
        const HWND notify = FindWindowExA(tray, 0, "TrayNotifyWnd", nullptr);
        if (notify != 0) GetWindowRect(notify, rect);
        const HWND clock = notify != 0 ? FindWindowExA(notify, 0, "TrayClockWClass", nullptr) : 0;
        RECT cut;
        if (clock != 0 && GetWindowRect(clock, &cut)) {
            // Tells the clock's place by its lower edge, with 5 pixels of slack. In an area ending
            // at 1080, a clock ending at 1080 lies beside the icons and cuts the right side; one
            // ending at 1000 moves the top to 1000.
            if (cut.bottom < rect->bottom - 5) {
                rect->top = cut.bottom;  // a taskbar on a side: the clock above
            } else {
                rect->right = cut.left;
            }
        }
        return;
    }
    APPBARDATA bar{};
    bar.cbSize = sizeof bar;
    if (SHAppBarMessage(ABM_GETTASKBARPOS, &bar)) {
        *rect = bar.rc;
        // A taskbar along the bottom from 0 to 1920 gives left 1820; one on a side keeps its width
        // and gives its lowest 100 pixels.
        if (bar.uEdge == ABE_LEFT || bar.uEdge == ABE_RIGHT) {
            rect->top = rect->bottom - kTrayLength;
        } else {
            rect->left = rect->right - kTrayLength;
        }
        return;
    }
    // Starts as the whole screen, which stands if the query fails. A work area of 1920 by 1040
    // gives a corner from 1770,1010 to 1920,1040.
    RECT work{0, 0, kScreenWidth, kScreenHeight};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    *rect = RECT{work.right - kDefaultTrayWidth, work.bottom - kDefaultTrayHeight, work.right,
                 work.bottom};
}

void CSystemTray::MinimiseToTray(HWND window, BOOL force_animation) {
    if (force_animation || MinimiseAnimates()) {
        RECT from;
        RECT to;
        GetWindowRect(window, &from);
        GetTrayWndRect(&to);
        DrawAnimatedRects(window, IDANI_CAPTION, &from, &to);
    }
    // An owned window normally has no taskbar button, so the new owner takes the button away and
    // the cleared style bit marks the window as not visible.
    SetWindowLongPtrA(window, GWLP_HWNDPARENT, static_cast<intptr_t>(HiddenOwner()));
    SetWindowLongPtrA(window, GWL_STYLE, GetWindowLongPtrA(window, GWL_STYLE) & ~WS_VISIBLE);
}

void CSystemTray::MaximiseFromTray(HWND window, BOOL force_animation) {
    if (force_animation || MinimiseAnimates()) {
        RECT from;
        RECT to;
        GetTrayWndRect(&from);
        GetWindowRect(window, &to);
        DrawAnimatedRects(window, IDANI_CAPTION, &from, &to);
    }
    // The owner becomes 0, whatever it was before minimising, so the window can have its taskbar
    // button again. Changing the style bit paints nothing by itself, hence the repaint calls
    // below.
    SetWindowLongPtrA(window, GWLP_HWNDPARENT, 0);
    SetWindowLongPtrA(window, GWL_STYLE, GetWindowLongPtrA(window, GWL_STYLE) | WS_VISIBLE);
    InvalidateRect(window, nullptr, TRUE);
    UpdateWindow(window);
    SetActiveWindow(window);
    SetForegroundWindow(window);
}

void CSystemTray::InstallIconPending() {
    if (!m_bShowIconPending || m_bHidden) return;
    // After a tooltip change uFlags holds NIF_TIP alone, and an add made with that would lack the
    // image and the callback. A refused add keeps the pending flag set for the next occasion.
    m_nid.uFlags = m_uCreationFlags;
    m_bShowIconPending = !Shell_NotifyIconA(NIM_ADD, &m_nid);
}

void CSystemTray::PrepareTrayMenu(HMENU menu) {
    if (m_pHook != nullptr) m_pHook->PrepareTrayMenu(menu);
}

LRESULT CSystemTray::OnTrayIconNotify(WPARAM id, LPARAM mouse_message) {
    if (id != m_nid.uID) return 0;
    HWND target = m_hTargetWnd;
    if (target == 0) return 0;
    if (mouse_message == WM_RBUTTONUP) {
        HMENU bar = LoadMenuA(nullptr, m_nid.uID);
        if (bar == nullptr) return 0;
        HMENU popup = GetSubMenu(bar, 0);
        if (popup == nullptr) {
            DestroyMenu(bar);
            return 0;
        }
        ::SetMenuDefaultItem(popup, m_DefaultMenuItemID, m_DefaultMenuItemByPos);
        PrepareTrayMenu(popup);
        // Without the target in front, the popup would not close on a click elsewhere. The WM_NULL
        // posted after tracking is the customary other half of this, for the sake of the next
        // popup.
        SetForegroundWindow(target);
        TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_LEFTBUTTON, 0, 0, 0, target, nullptr);
        PostMessageA(target, WM_NULL, 0, 0);
        // Destroys the popup along with the bar, so it has to wait until tracking is over.
        DestroyMenu(bar);
    } else if (mouse_message == WM_LBUTTONDBLCLK) {
        SetForegroundWindow(target);
        UINT item = m_DefaultMenuItemID;
        if (m_DefaultMenuItemByPos) {
            HMENU bar = LoadMenuA(nullptr, m_nid.uID);
            if (bar == nullptr) return 0;
            // WM_COMMAND carries an item ID, so a default given by position is first translated
            // through a freshly loaded menu.
            item = GetMenuItemID(GetSubMenu(bar, 0), static_cast<int>(m_DefaultMenuItemID));
            DestroyMenu(bar);
        }
        PostMessageA(target, WM_COMMAND, item, 0);
    }
    return 1;
}

LRESULT CSystemTray::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    // Message 0 is WM_NULL, so an unset callback message must not match it.
    if (message == m_nid.uCallbackMessage && m_nid.uCallbackMessage != 0) {
        return OnTrayIconNotify(wparam, lparam);
    }
    if (message == TaskbarCreatedMessage()) {
        // A new taskbar starts without icons, so the icon counts as pending even if it was added
        // before; InstallIconPending still holds back a hidden or removed one.
        m_bShowIconPending = true;
        InstallIconPending();
        return 0;
    }
    if (message == WM_SETTINGCHANGE && wparam == SPI_SETWORKAREA) {
        InstallIconPending();
        return 0;
    }
    if (message == WM_TIMER && wparam == kTrayAnimationTimer) {
        // Whole seconds, rounded down: with a period of 3, a tick at 3.9 seconds still steps and
        // one at 4.0 stops. A period of 0 or less runs until StopAnimation is called.
        const int64_t elapsed_s = (mirel::clock::NowNs() - m_StartTimeNs) / 1000000000;
        if (m_nAnimationPeriod > 0 && elapsed_s > m_nAnimationPeriod) {
            StopAnimation();
        } else {
            StepAnimation();
        }
        return 0;
    }
    return DefWindowProcA(m_hWnd, message, wparam, lparam);
}

LRESULT CSystemTray::StaticProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<CSystemTray*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
    return self->WindowProc(message, wparam, lparam);
}
