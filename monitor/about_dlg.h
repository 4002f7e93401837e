// CAboutDlg: the monitor's About dialog (dialog 100): product name,
// version, provider and web address (a link, CHyperlink) from the adapter's
// key, an optional icon file, and an optional close timer.
#pragma once

#include <cstdint>
#include <string>

#include "common/hyperlink.h"
#include "platform/desktop/dialog.h"

class CAboutDlg : public Dialog {
  public:
    explicit CAboutDlg(bool do_not_translate);
    void SetKeyPath(const char* path) { m_KeyPath = path != nullptr ? path : ""; }
    void SetCloseMode(uint32_t mode) { m_CloseMode = mode; }
    const std::string& Url() const { return m_ProviderURL; }
    CHyperlink& Link() { return m_Link; }

  protected:
    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
    void OnDestroy() override;

  private:
    void LoadBranding();

    bool m_bDoNotTranslate;
    std::string m_KeyPath;
    std::string m_ProductName;
    std::string m_ProviderName;
    std::string m_ProviderURL;
    std::string m_ApplicationName;
    std::string m_AboutTitle;
    std::string m_AppProviderName;
    std::string m_SWVersion;
    uint32_t m_CloseMode = 0;
    uintptr_t m_CloseTimer = 0;
    HICON m_hCustomIcon = 0;  // CustAboutIco.ico, destroyed with the dialog
    CHyperlink m_Link;        // item 2215
};
