// CConfigPage: the General page (dialog 105): softphone, keypad sequences,
// default mode of low-cost adapters, Restore Defaults, the ring dialog, the
// help mode and the hidden translation switch. CRingSettingsDlg (dialog
// 218): the ring generator's frequency or ringing by the line chip, with a
// ring test.
#pragma once

#include <cstdint>
#include <string>

#include "monitor/monitor_page.h"
#include "platform/desktop/mouse.h"
#include "platform/desktop/tooltip.h"

class CRingSettingsDlg : public Dialog {
  public:
    CRingSettingsDlg();
    // Keeps the sheet and runs the dialog modally.
    intptr_t DoModalFor(CPropSheet* sheet);

  protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code, HWND control) override;

  private:
    void Apply(DWORD frequency, DWORD by_slic);
    void StopTest();

    CPropSheet* m_pSheet = nullptr;
    DWORD m_SavedFrequency = 25;
    DWORD m_DefaultFrequency = 25;
    DWORD m_SavedBySlic = 0;
    bool m_bTesting = false;
};

class CConfigPage : public CMonitorPage {
  public:
    CConfigPage();
    void OnReset() override;
    BOOL OnApply() override;
    void SetCallActive(bool active) override;
    void OnHelpMode();
    // Shows the hidden translation button, or hides it again (Ctrl+Shift+U).
    void ToggleTranslationButton();
    // The text of the selected softphone entry ("" when none).
    std::string SoftphoneListText();
    CRingSettingsDlg& RingDialog() { return m_RingDlg; }
    // In help mode every mouse move goes to the tooltip, and over the
    // labels 2023, 1998, 1999, 2000 and 2088 the help cursor shows.
    BOOL PreTranslateMessage(MSG* msg) override;

  protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code, HWND control) override;

  private:
    void ArrangeControls();
    // The help mode's tooltip, one tool per label.
    void CreateToolTips();
    void OnButtonRestoreGeneralDefaults();
    void OnCallWaitingChanged();
    void OnConferenceChanged();
    void ShowSequenceConflict();
    void OnToggleTranslation();

    uint8_t m_SoftPhoneType[8] = {};
    DWORD m_SelectedSoftphone = 11;
    std::string m_HoldKeySequence;
    std::string m_ConferenceKeySequence;
    std::string m_VoipSwitchSequence;
    bool m_bTranslationButtonShown = false;
    HCURSOR m_HelpCursor;
    ToolTipCtrl m_ToolTip;
    CRingSettingsDlg m_RingDlg;
};
