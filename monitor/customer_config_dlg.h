// CCustomerConfigDlg: the customer configuration dialog (dialog 209), shown
// instead of the property sheet when MonitorCustomerGUI is set: keypad
// sequences, the call handling of both kinds of call and the PIN on one
// screen, written straight to the adapter's class key, with a Restore of
// the factory values under Config\IVR\Defaults.
#pragma once

#include <cstdint>
#include <string>

#include "monitor/skinned_dialog.h"
#include "platform/desktop/mouse.h"
#include "platform/desktop/tooltip.h"

class CPropSheet;

// The adapter's key through the device installation interface: the driver
// key of the last adapter of the class, that is the class key
// ("System\CurrentControlSet\Control\Class\") followed by what follows
// "Class\" in its software key. False (logged) for a buffer below 256
// bytes, no buffer or no adapter.
bool GetAdapterClassKey(char* buffer, DWORD size);

class CCustomerConfigDlg : public CSkinnedDialog {
  public:
    explicit CCustomerConfigDlg(CPropSheet* sheet);
    // A PSTN forward number: digits only; a VoIP one also ",", "p", "*", "#".
    static bool IsValidNumber(const std::string& text, bool voip);
    // In help mode every mouse move goes to the tooltip and the help cursor
    // shows.
    BOOL PreTranslateMessage(MSG* msg) override;

  protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code, HWND control) override;
    void OnCancel() override;
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;

  private:
    void OnApply();
    void OnRestore();
    void UpdateControls();
    void LoadMode(int just_ring, int answering, int forward, int rings, int number, DWORD mode);
    void ShowMessage(uint32_t id, const char* english, const char* suffix);
    void OnSequenceChanged(int changed, int other, const std::string& stored);
    // The help mode's tooltip, one tool per label.
    void CreateToolTips();
    void OnHelp();
    bool Checked(int id) { return IsDlgButtonChecked(id) == BST_CHECKED; }

    // Draws the labels' texts over the skin; the first paints re-apply the
    // visible flag.
    void OnPaint();

    CPropSheet* m_pSheet;
    bool m_bVisible = true;
    bool m_bUpdateVisibility = true;
    int m_Paints = 0;
    bool m_bHelpMode = false;
    HCURSOR m_HelpCursor;
    ToolTipCtrl m_ToolTip;
    uint8_t m_SoftPhoneType[8] = {};
    DWORD m_SelectedSoftphone = 11;
    std::string m_VoipSwitchSequence;
    std::string m_HoldKeySequence;
    std::string m_ConferenceKeySequence;
};
