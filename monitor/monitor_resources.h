// The monitor's resources as tables: dialog templates (ids, kinds, texts,
// initial states), the lists fixed in the templates, the tray menu, the
// string and icon ids, and the softphone-name table.
#pragma once

#include <vector>

#include "platform/desktop/dialog.h"
#include "platform/desktop/menu.h"

// Dialog templates.
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_CONFIG_PAGE = 105;
constexpr int IDD_CALLFW_PAGE = 106;
constexpr int IDD_CUSTOMER_CONFIG = 209;
constexpr int IDD_CALL_RECORDER_PAGE = 214;
constexpr int IDD_QUILLTAM = 217;
constexpr int IDD_RING_SETTINGS = 218;

// Icons, cursor, menu and strings.
constexpr UINT IDR_MAINFRAME = 138;
constexpr UINT IDC_HELP_CURSOR = 207;
constexpr UINT IDI_HELP_BUTTON = 208;
constexpr UINT IDI_RECORD_START = 215;
constexpr UINT IDI_RECORD_STOP = 216;
constexpr UINT IDI_TRAY_NO_DEVICE = 221;     // icon index 0
constexpr UINT IDI_TRAY_DISCONNECTED = 222;  // icon index 1
constexpr UINT IDI_TRAY_OFF_HOOK = 223;      // icon index 3
constexpr UINT IDI_TRAY_CONNECTED = 224;     // icon index 2
constexpr UINT IDR_TRAY_MENU = 225;
constexpr UINT IDS_COMPANY_NAME = 102;
constexpr UINT ID_APP_ABOUT = 32771;
constexpr UINT ID_CONFIGURE = 32773;
constexpr UINT ID_APP_EXIT = 32775;
constexpr UINT kTrayCallbackMessage = 0x83E8;

// A combo box's list as the template fixes it.
struct ResourceList {
    int id;
    std::vector<const char*> items;
};

struct DialogResource {
    DialogTemplate tmpl;
    std::vector<ResourceList> lists;
};

const DialogResource& MonitorDialog(int id);
// Fills the template's lists into a dialog's combo boxes (replacing what
// they hold).
void FillResourceLists(Dialog& dialog, int id);
// The tray menu (resource IDR_TRAY_MENU) registered with the menu tables.
void RegisterMonitorMenus();
// String resources: "" for an id that has none.
const char* MonitorString(UINT id);

// Softphone names by softphone index (11 means none).
constexpr int kSoftphoneNameCount = 11;
const char* SoftphoneName(DWORD index);
// The index of a name, or 11 when it is none of the table's.
DWORD SoftphoneIndexOf(const char* name);
