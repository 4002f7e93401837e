/*
 * Checks the tray record's byte layout, the life of an icon through add, modify, delete and shell
 * restart, and the menu functions with a scripted answer in place of a user. The tray list and the
 * responder are process-wide, so each test removes what it set before it ends.
 */
#include "platform/desktop/shell_tray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/menu.h"
#include "platform/desktop/window.h"

namespace {

using mirel::desktop::BoxAnswer;
using mirel::desktop::BoxRequest;

TEST(ShellTray, RecordIsEightyEightBytesWithTheTipCut) {
    NOTIFYICONDATAA d{};
    d.cbSize = kNotifyIconDataSize;
    d.hWnd = 0x00010002;
    d.uID = 225;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = 0x83E8;
    d.hIcon = 221;
    const std::string tip(63, 't');
    // The 63 characters and the terminator from c_str fill the 64-byte field exactly, the longest
    // tip that survives uncut.
    std::memcpy(d.szTip, tip.c_str(), 64);
    uint8_t wire[kNotifyIconDataSize];
    mirel::desktop::EncodeNotifyIconData(d, wire);
    EXPECT_EQ(wire[0], 88);
    // The handle 0x00010002 starts at offset 4 with its low byte first, so 0x02 lands at 4 and
    // 0x01 at 6.
    EXPECT_EQ(wire[4], 0x02);
    EXPECT_EQ(wire[6], 0x01);
    EXPECT_EQ(wire[16], 0xE8);
    EXPECT_EQ(wire[17], 0x83);
    // The tip starts at offset 24, which puts its last character at 86 and the terminator at 87,
    // the record's final byte.
    EXPECT_EQ(wire[24 + 62], 't');
    EXPECT_EQ(wire[24 + 63], 0);
    NOTIFYICONDATAA back{};
    ASSERT_TRUE(mirel::desktop::DecodeNotifyIconData(wire, sizeof wire, &back));
    EXPECT_EQ(back.hWnd, d.hWnd);
    EXPECT_EQ(back.uCallbackMessage, 0x83E8u);
    EXPECT_EQ(std::string(back.szTip), tip);
    EXPECT_FALSE(mirel::desktop::DecodeNotifyIconData(wire, 87, &back));
}

TEST(ShellTray, IconsAreAddedChangedDeletedAndLostWithTheShell) {
    mirel::desktop::testing::PrivatePipeDir();
    NOTIFYICONDATAA d{};
    d.cbSize = kNotifyIconDataSize;
    d.hWnd = 7;
    d.uID = 1;
    d.uFlags = NIF_ICON | NIF_TIP;
    d.hIcon = 221;
    std::strcpy(d.szTip, "first");
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &d));  // not there yet
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &d));
    d.uFlags = NIF_TIP;
    d.hIcon = 222;  // not flagged: kept
    std::strcpy(d.szTip, "second");
    ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &d));
    auto icons = mirel::desktop::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].icon, 221u);
    EXPECT_EQ(icons[0].tip, "second");
    // The callback prints as zero because NIF_MESSAGE was never flagged for this icon.
    EXPECT_EQ(mirel::desktop::RenderTray(),
              "icon 1 window=0x00000007 callback=0x0000 image=221 tip=\"second\"\n");
    d.cbSize = 504;  // a later form of the record
    // The size is checked before the search, so this fails although the icon exists.
    EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &d));
    d.cbSize = kNotifyIconDataSize;
    mirel::desktop::SetShellRunning(false);
    EXPECT_TRUE(mirel::desktop::TrayIcons().empty());
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &d));
    mirel::desktop::SetShellRunning(true);
    // The same window and id can be added again only because the restart emptied the list;
    // otherwise this would be a duplicate.
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
    ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, &d));
    EXPECT_EQ(mirel::desktop::RenderTray(), "no icons\n");
}

TEST(Menu, TablesAreLoadedChangedAndTrackedThroughTheResponder) {
    mirel::desktop::testing::PrivatePipeDir();
    // The row with id 0 and no text becomes a separator, and it counts as an item, hence four
    // below.
    RegisterMenuResource(225,
                         {{32771, "About"}, {32773, "&Configure"}, {0, nullptr}, {32775, "E&xit"}});
    HMENU bar = LoadMenuA(nullptr, 225);
    ASSERT_NE(bar, nullptr);
    HMENU menu = GetSubMenu(bar, 0);
    ASSERT_EQ(GetMenuItemCount(menu), 4);
    EXPECT_EQ(GetMenuItemID(menu, 2), 0u);
    ASSERT_TRUE(SetMenuDefaultItem(menu, 32773, FALSE));
    // The default was set by command id but is asked for by position, and 32773 stands second.
    EXPECT_EQ(GetMenuDefaultItem(menu, TRUE, 0), 1u);
    ASSERT_TRUE(ModifyMenuA(menu, 32771, MF_BYCOMMAND | MF_STRING, 32771, "Info"));
    char text[16];
    EXPECT_EQ(GetMenuStringA(menu, 0, text, sizeof text, MF_BYPOSITION), 4);
    EXPECT_STREQ(text, "Info");
    ASSERT_TRUE(DeleteMenu(menu, 0, MF_BYPOSITION));
    EXPECT_EQ(GetMenuDefaultItem(menu, TRUE, 0), 0u);  // moved up with its item

    BoxRequest seen;
    // The responder plays the user: it keeps the request for the checks below and picks the exit
    // item. It holds seen by reference, so it must be replaced before seen goes out of scope.
    mirel::desktop::SetResponder([&](const BoxRequest& r) {
        seen = r;
        BoxAnswer a;
        a.button = 32775;
        return a;
    });
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, 0, nullptr), 32775);
    EXPECT_EQ(seen.kind, BoxRequest::kMenu);
    EXPECT_EQ(seen.text, "32773\t&Configure\n-\n32775\tE&xit\n");
    // The request carries the default item's id here.
    EXPECT_EQ(seen.buttons, 32773u);
    // An answer that is no item of the menu is a dismissal.
    mirel::desktop::SetResponder([](const BoxRequest&) {
        BoxAnswer a;
        // This id belonged to the item deleted above, so the menu no longer has it.
        a.button = 32771;
        return a;
    });
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, 0, nullptr), 0);
    mirel::desktop::SetResponder(nullptr);
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_EQ(LoadMenuA(nullptr, 999), nullptr);
}

}  // namespace
