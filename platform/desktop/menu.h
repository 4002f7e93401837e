// Menus from tables: a program registers its menu resources at start-up,
// loads them by id, changes them, and tracks a pop-up menu.
//
// Tracking draws nothing: it is a request to the responder of
// common_dialogs.h (kind kMenu; text holds the items, one per line,
// "<command id>\t<text>" or "-" for a separator; buttons holds the default
// item's command id, 0 for none; the answer's button is the chosen command
// id, 0 when the menu was dismissed). Without a responder the menu is shown
// on the desktop as a dialog titled "Menu", one button per item with the
// item's command id, until a person answers it with `mirel-desktop answer`
// and the item's text (with or without its '&') or its id, or "cancel".
#pragma once

#include <string>
#include <vector>

#include "platform/desktop/window_types.h"

struct MenuObject;
using HMENU = MenuObject*;

struct MenuItemTemplate {
    UINT id;           // command id; 0 with a null text: a separator
    const char* text;  // null: a separator
};

constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_LEFTBUTTON = 0x0000;
constexpr UINT TPM_RETURNCMD = 0x0100;
constexpr UINT GMDI_USEDISABLED = 0x0001;

// Registers menu resource id with one pop-up holding items (a program
// registers each of its menus once; a second registration replaces it).
void RegisterMenuResource(UINT id, const std::vector<MenuItemTemplate>& items);

// A new menu of the resource (its pop-up at position 0), or null.
HMENU LoadMenuA(HINSTANCE instance, UINT id);
BOOL DestroyMenu(HMENU menu);
HMENU GetSubMenu(HMENU menu, int position);
int GetMenuItemCount(HMENU menu);
// The command id at position (0 for a separator), or (UINT)-1.
UINT GetMenuItemID(HMENU menu, int position);
BOOL DeleteMenu(HMENU menu, UINT item, UINT flags);
// Replaces the text (and id) of an item.
BOOL ModifyMenuA(HMENU menu, UINT item, UINT flags, uintptr_t new_id, LPCSTR text);
int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags);
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT by_position);
// The default item's id or position, (UINT)-1 when there is none.
UINT GetMenuDefaultItem(HMENU menu, UINT by_position, UINT flags);
// Asks which item the user takes. With TPM_RETURNCMD the chosen command id
// (0 when dismissed); else WM_COMMAND with it is posted to owner and the
// result is TRUE when an item was chosen.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                    const void* rect);

namespace mirel::desktop {

// The items of a menu as the responder sees them (see above).
std::string MenuRequestText(HMENU menu);

}  // namespace mirel::desktop
