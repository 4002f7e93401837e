// CallRecorderPage: the Call recorder page (dialog 214): the recording
// folder, recording of every call, the minimum free disk space, and manual
// start and stop through the agent's main window (the recorder interface
// message).
#pragma once

#include <cstdint>
#include <string>

#include "monitor/monitor_page.h"

class CallRecorderPage : public CMonitorPage {
  public:
    CallRecorderPage();
    void SetSheet(CPropSheet* sheet);
    void UpdateSettings(CPropSheet* sheet);
    void SetLocked(bool locked);
    void SetCallActive(bool active) override { SetLocked(active); }
    void OnReset() override;
    BOOL OnApply() override;

    // The free-space entry: 0 when valid with *mb set, else the message's
    // English text.
    static const char* CheckFreeSpace(const std::string& text, DWORD* mb);

  protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code, HWND control) override;
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;

  private:
    bool ValidateFreeSpace(const std::string& text, DWORD* mb);
    void SaveSettings();
    void UpdateControls();
    // The folder shown, or the default one (shown) when it cannot be used.
    std::string UsableFolder();
    LRESULT SendToAgent(WPARAM code);

    DWORD m_AutomationMode = 0;
    std::string m_Folder;
    bool m_bHotKeyTips = false;
    UINT m_RecorderMessage = 0;
    bool m_bLocked = false;
};

// Whether a folder can be entered.
bool IsUsableFolder(const std::string& folder);
// The default recording folder: "Recordings" in the user's documents folder
// (both made when missing); "" when it cannot be made.
std::string ChooseDefaultDirectory();
