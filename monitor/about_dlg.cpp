/*
 * Fills the About dialog from the adapter's registry key and can close it by timer. The key path
 * and close mode have to be set before the dialog opens, because OnInitDialog reads the texts and
 * decides on the timer once. Settings that cannot be read become empty strings, and those empty
 * strings choose the fallbacks. WindowProc then handles help and the timer, and OnDestroy releases
 * the icon.
 */
#include "monitor/about_dlg.h"

#include "common/adapter_settings.h"
#include "common/language_table.h"
#include "monitor/dialog_helpers.h"
#include "monitor/monitor_log.h"
#include "monitor/monitor_resources.h"
#include "platform/win32/file_system.h"

namespace {

constexpr int kIcon = 2216;
constexpr int kProduct = 2211;
constexpr int kRights = 2212;
constexpr int kVersion = 2213;
constexpr int kProvider = 2214;
constexpr int kLink = 2215;
// Branding texts are read with room for 64 characters and their terminator.
constexpr DWORD kBrandingLimit = 64;

}  // namespace

CAboutDlg::CAboutDlg(bool do_not_translate)
    : Dialog(MonitorDialog(IDD_ABOUTBOX).tmpl), m_bDoNotTranslate(do_not_translate) {}

void CAboutDlg::LoadBranding() {
    const char* key = m_KeyPath.c_str();
    auto read = [&](AdapterSettingId id, std::string* out) {
        // A failed read leaves an empty string, which OnInitDialog takes as "not set"; one missing
        // value does not stop the others.
        if (!ReadSettingText(key, id, out, kBrandingLimit)) out->clear();
    };
    read(AdapterSettingId::ProductName, &m_ProductName);
    read(AdapterSettingId::ProviderName, &m_ProviderName);
    read(AdapterSettingId::ProviderURL, &m_ProviderURL);
    read(AdapterSettingId::ApplicationName, &m_ApplicationName);
    read(AdapterSettingId::AboutTitle, &m_AboutTitle);
    read(AdapterSettingId::AppProviderName, &m_AppProviderName);
    read(AdapterSettingId::SWVersion, &m_SWVersion);
}

BOOL CAboutDlg::OnInitDialog() {
    m_Link.Attach(this, kLink);
    LoadBranding();
    if (!m_ProductName.empty()) SetDlgItemText(kProduct, m_ProductName.c_str());
    char text[512];
    if (!m_bDoNotTranslate && LngGetString(48, text)) {
        const std::string rights = GetDlgItemText(kRights);
        const size_t at = rights.find(" (C)");
        // Only the words before " (C)" are replaced: "Rights (C) X" becomes the translation
        // followed by " (C) X". Without that mark the template's text stays.
        if (at != std::string::npos) SetDlgItemText(kRights, (text + rights.substr(at)).c_str());
    }
    const std::string version = TranslatedText(m_bDoNotTranslate, 49, "Version");
    SetDlgItemText(kVersion, (version + " " + m_SWVersion).c_str());
    if (!m_AboutTitle.empty()) {
        SetWindowTextA(m_hWnd, m_AboutTitle.c_str());
    } else {
        const std::string about = TranslatedText(m_bDoNotTranslate, 50, "About");
        SetWindowTextA(m_hWnd, (about + " " + m_ApplicationName).c_str());
    }
    // Name and address are shown together or not at all; with either one empty, both items are
    // blanked.
    if (!m_AppProviderName.empty() && !m_ProviderURL.empty()) {
        SetDlgItemText(kLink, m_ProviderURL.c_str());
        m_Link.SetTarget(m_ProviderURL);
        SetFocus(m_Link.GetSafeHwnd());
        MonitorLogMessage("URL: %s", m_ProviderURL.c_str());
        SetDlgItemText(kProvider, (m_AppProviderName + " ").c_str());
    } else {
        SetDlgItemText(kLink, "");
        SetDlgItemText(kProvider, "");
    }
    char folder[MAX_PATH] = "";
    GetWindowsDirectoryA(folder, sizeof folder);
    const std::string icon = std::string(folder) + "\\CustAboutIco.ico";
    m_hCustomIcon =
        LoadImageA(nullptr, icon.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
    // Without a loadable file the handle is null and the template's icon stays.
    if (m_hCustomIcon != 0) SendDlgItemMessage(kIcon, STM_SETICON, m_hCustomIcon, 0);
    if (m_CloseMode != 0) m_CloseTimer = SetTimer(m_hWnd, 1, 500, nullptr);
    return TRUE;
}

void CAboutDlg::OnDestroy() {
    // The icon was loaded from a file without LR_SHARED, so the dialog owns it.
    DestroyIcon(m_hCustomIcon);
    m_hCustomIcon = 0;
}

LRESULT CAboutDlg::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_HELP) return OnHelpRequest(m_hWnd, reinterpret_cast<const HELPINFO*>(lparam));
    if (message == WM_TIMER && wparam == 1) {
        // Mode 1 closes at the first tick, about 500 ms after opening. Modes 2 and 3 have bit 2
        // set, so ticks pass without effect until SetCloseMode clears it.
        if (m_CloseMode != 0 && (m_CloseMode & 2) == 0) {
            KillTimer(m_hWnd, 1);
            EndDialog(0);
        }
        return 0;
    }
    return Dialog::WindowProc(message, wparam, lparam);
}
