/*
 * Builds menus from registered tables of items and asks which item of one is chosen. A loaded menu
 * is a small tree: a bar whose single item holds the pop-up with the table's items, so callers go
 * from LoadMenuA through GetSubMenu to the pop-up before they look up, change or track those
 * items. Find turns an id or a position into an index on one level of that tree. The mutex covers
 * the table of resources only, not the menus built from it.
 */
#include "platform/desktop/menu.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/window.h"

struct MenuItem {
    UINT id = 0;
    std::string text;
    bool separator = false;
    // Owned by the tree and released through Free; copying a MenuItem copies just the pointer, so
    // only one copy may stay in a tree.
    MenuObject* popup = nullptr;
};

struct MenuObject {
    std::vector<MenuItem> items;
    // An index into items, or -1 for none; DeleteMenu moves it along with the items.
    int default_position = -1;
    MenuObject* parent = nullptr;
};

namespace {

std::mutex g_mutex;
std::map<UINT, std::vector<MenuItemTemplate>> g_resources;

// Gives an index into this menu's own items, or -1; pop-ups below it are not searched. By id the
// first match wins, and separators are passed over because their id 0 would otherwise match a
// search for 0. By position a separator can be found.
int Find(HMENU menu, UINT item, UINT flags) {
    if (menu == nullptr) return -1;
    if (flags & MF_BYPOSITION) {
        return item < menu->items.size() ? static_cast<int>(item) : -1;
    }
    for (size_t i = 0; i < menu->items.size(); ++i) {
        if (!menu->items[i].separator && menu->items[i].id == item) return static_cast<int>(i);
    }
    return -1;
}

void Free(MenuObject* menu) {
    if (menu == nullptr) return;
    for (MenuItem& item : menu->items) Free(item.popup);
    delete menu;
}

}  // namespace

// The vector is copied but the texts it points at are not, so they must stay valid for as long as
// the resource can be loaded, as string literals do.
void RegisterMenuResource(UINT id, const std::vector<MenuItemTemplate>& items) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_resources[id] = items;
}

HMENU LoadMenuA(HINSTANCE, UINT id) {
    std::vector<MenuItemTemplate> items;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_resources.find(id);
        if (it == g_resources.end()) return nullptr;
        items = it->second;
    }
    auto* bar = new MenuObject;
    auto* popup = new MenuObject;
    popup->parent = bar;
    for (const MenuItemTemplate& t : items) {
        MenuItem item;
        item.separator = t.text == nullptr;
        item.id = item.separator ? 0 : t.id;
        item.text = t.text != nullptr ? t.text : "";
        popup->items.push_back(item);
    }
    // The holder keeps id 0 and an empty text, so it is the pop-up, not the bar, that has the
    // command ids.
    MenuItem holder;
    holder.popup = popup;
    bar->items.push_back(holder);
    return bar;
}

// Climbs to the root before freeing, so passing a pop-up got from GetSubMenu also frees its bar
// and ends the other handles into that tree.
BOOL DestroyMenu(HMENU menu) {
    if (menu == nullptr) return FALSE;
    while (menu->parent != nullptr) menu = menu->parent;
    Free(menu);
    return TRUE;
}

HMENU GetSubMenu(HMENU menu, int position) {
    if (menu == nullptr || position < 0 || static_cast<size_t>(position) >= menu->items.size()) {
        return nullptr;
    }
    return menu->items[position].popup;
}

int GetMenuItemCount(HMENU menu) {
    return menu != nullptr ? static_cast<int>(menu->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
    if (menu == nullptr || position < 0 || static_cast<size_t>(position) >= menu->items.size() ||
        menu->items[position].popup != nullptr) {
        return static_cast<UINT>(-1);
    }
    return menu->items[position].id;
}

BOOL DeleteMenu(HMENU menu, UINT item, UINT flags) {
    const int i = Find(menu, item, flags);
    if (i < 0) return FALSE;
    Free(menu->items[i].popup);
    menu->items.erase(menu->items.begin() + i);
    // The default is kept as an index, so it must follow the erased slot: with default 3, deleting
    // item 1 makes it 2, deleting item 3 makes it -1, and deleting item 5 leaves it alone.
    if (menu->default_position == i) {
        menu->default_position = -1;
    } else if (menu->default_position > i) {
        --menu->default_position;
    }
    return TRUE;
}

// One flags value both says how item is looked up and, with MF_SEPARATOR, what the item becomes. A
// pop-up held by the item stays attached.
BOOL ModifyMenuA(HMENU menu, UINT item, UINT flags, uintptr_t new_id, LPCSTR text) {
    const int i = Find(menu, item, flags);
    if (i < 0) return FALSE;
    MenuItem& m = menu->items[i];
    m.separator = (flags & MF_SEPARATOR) != 0;
    m.id = m.separator ? 0 : static_cast<UINT>(new_id);
    m.text = m.separator || text == nullptr ? "" : text;
    return TRUE;
}

int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags) {
    const int i = Find(menu, item, flags);
    if (i < 0 || buffer == nullptr || size <= 0) return 0;
    const std::string& text = menu->items[i].text;
    // One byte is kept for the terminator: "Cancel" into a buffer of 5 copies "Canc" and returns
    // 4.
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT by_position) {
    if (menu == nullptr) return FALSE;
    if (item == static_cast<UINT>(-1)) {
        menu->default_position = -1;
        return TRUE;
    }
    const int i = Find(menu, item, by_position ? MF_BYPOSITION : MF_BYCOMMAND);
    if (i < 0 || menu->items[i].separator) return FALSE;
    menu->default_position = i;
    return TRUE;
}

UINT GetMenuDefaultItem(HMENU menu, UINT by_position, UINT) {
    if (menu == nullptr || menu->default_position < 0) return static_cast<UINT>(-1);
    if (by_position) return static_cast<UINT>(menu->default_position);
    return menu->items[menu->default_position].id;
}

namespace mirel::desktop {

std::string MenuRequestText(HMENU menu) {
    std::string text;
    if (menu == nullptr) return text;
    for (const MenuItem& item : menu->items) {
        text += item.separator ? "-" : std::to_string(item.id) + "\t" + item.text;
        text += "\n";
    }
    return text;
}

}  // namespace mirel::desktop

BOOL TrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND owner, const void*) {
    if (menu == nullptr) return FALSE;
    mirel::desktop::BoxRequest request;
    request.kind = mirel::desktop::BoxRequest::kMenu;
    request.owner = owner;
    request.caption = "Menu";
    request.text = mirel::desktop::MenuRequestText(menu);
    const UINT def = GetMenuDefaultItem(menu, FALSE, 0);
    request.buttons = def == static_cast<UINT>(-1) ? 0 : def;
    const mirel::desktop::BoxAnswer answer = mirel::desktop::Ask(request);
    // 0 means dismissed from here on, so an item whose id is 0 cannot be reported as chosen.
    UINT chosen = answer.button > 0 ? static_cast<UINT>(answer.button) : 0;
    // Only an item of the menu counts.
    if (chosen != 0 && Find(menu, chosen, MF_BYCOMMAND) < 0) chosen = 0;
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    if (chosen == 0) return FALSE;
    PostMessageA(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(chosen), 0), 0);
    return TRUE;
}
