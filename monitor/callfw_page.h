// CCallFwPage: the Call handling page (dialog 106): what the adapter does
// with incoming VoIP and line calls (ring, answering machine, forward), the
// rings before the IVR answers, the administrator mode and its PIN, the
// voice-menu language and the power options. Numbers and the PIN are
// checked before anything is stored.
#pragma once

#include <string>

#include "monitor/monitor_page.h"

class CCallFwPage : public CMonitorPage {
  public:
    CCallFwPage();
    void OnReset() override;
    BOOL OnApply() override;
    void SetCallActive(bool active) override;
    void UpdateControls();

    // A forward number: not empty, digits, ",", "p", "*" and "#" only.
    static bool IsValidPhoneNumber(const std::string& text);
    // 4 to 8 digits.
    static bool IsValidPin(const std::string& text);

  protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code, HWND control) override;

  private:
    bool ValidatePhoneNumber(const std::string& text);
    bool ValidatePin(const std::string& text);
    bool Checked(int id) { return IsDlgButtonChecked(id) == BST_CHECKED; }
    void CheckMode(int just_ring, int answering, int forward, DWORD mode);

    bool m_bWindowBuilt = false;
    DWORD m_EnableWakeCheck = 0;
};
