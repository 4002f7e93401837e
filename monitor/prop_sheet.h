// CPropSheet: the monitor's main window, a property sheet that runs modally
// for the whole life of the program and stays hidden until Configure. It
// owns the monitor's connection to the adapter service (I/O manager client
// 3), the tray icon and the three pages; it starts, stops and restarts the
// agent, and keeps the adapter's state shown in the tray.
//
// Threads: everything runs on the main thread. Driver events arrive on the
// I/O manager's dispatcher thread and are queued to the sheet's thread in
// arrival order (DrvEventAnalayser); NOTIFY_CLOSE_DEVICE's 5 s wait before
// the agent is stopped is a timer there.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "common/ioman_client.h"
#include "monitor/agent_supervisor.h"
#include "monitor/call_recorder_page.h"
#include "monitor/callfw_page.h"
#include "monitor/config_page.h"
#include "monitor/mirel_device.h"
#include "monitor/system_tray.h"
#include "platform/desktop/dialog.h"

class CCustomerConfigDlg;
class CQuillTAMDialog;

// Connection status bits.
constexpr uint32_t kStatusStarted = 1;
constexpr uint32_t kStatusAdapterPresent = 2;
constexpr uint32_t kStatusSoftphoneConnected = 4;
constexpr uint32_t kStatusOffHook = 16;

// Page mask bits.
constexpr uint32_t kPageGeneral = 1;
constexpr uint32_t kPageCallHandling = 2;
constexpr uint32_t kPageRecorder = 4;

// Timers of the sheet's window.
constexpr uintptr_t kRingBlinkTimer = 32;
constexpr uintptr_t kCloseDeviceTimer = 33;
constexpr UINT kRingBlinkPeriodMs = 500;
constexpr UINT kCloseDeviceDelayMs = 5000;

// Posted to the sheet by a modeless dialog that was closed (wParam: which).
constexpr UINT kMonitorDialogClosed = WM_APP + 0x102;
constexpr WPARAM kClosedCustomerDialog = 1;
constexpr WPARAM kClosedQuillDialog = 2;

// Codes of "MirelEventWindowsMessage" (lParam).
constexpr LPARAM CustomerEventVoipState = 1;
constexpr LPARAM CustomerEventRing = 3;
constexpr LPARAM CustomerEventCallState = 4;
constexpr LPARAM CustomerEventHookState = 30;
constexpr LPARAM CustomerEventPhoneKey = 31;
constexpr LPARAM CustomerRegister = 99;
constexpr LPARAM CustomerUnregister = 100;
// WM_COPYDATA records to the customer window (dwData).
constexpr uintptr_t CustomerCallerInfo = 2;
constexpr uintptr_t CustomerSoftphoneName = 5;
constexpr DWORD kCustomerCallerInfoSize = 96;
constexpr DWORD kCustomerSoftphoneNameSize = 32;

// The 96-byte caller record: Str1, Str2, Str3 of the ringing event, each
// within 32 bytes and terminated there, zeros after.
void EncodeCustomerCallerInfo(const IMM& imm, uint8_t out[kCustomerCallerInfoSize]);

// The page mask of a command line: the bits of "-cfg", "-cfw", "-rec"
// found anywhere in it, 7 when none is or the line is empty.
uint32_t PageMaskFromCommandLine(const char* command_line);

class CPropSheet : public PropertySheet, public ITrayMenuHook, public IAdapterLink {
  public:
    CPropSheet(const char* caption, CMirelDevice* device, uint32_t page_mask);
    ~CPropSheet() override;

    bool InitOk() const { return m_bInitOk; }
    // Ctrl+Shift+U shows or hides the General page's translation button.
    BOOL PreTranslateMessage(MSG* msg) override;
    // The window icon (CustomCfg.ico of the Windows folder, else icon 138).
    HICON WindowIcon() const { return m_hIcon; }
    void SetVisible(bool visible);
    bool IsVisible() const { return m_bVisible; }

    // IAdapterLink.
    uint32_t Send(uint32_t code, const IMM* imm, uint32_t size, uint32_t value, uint32_t a,
                  uint32_t b, uint32_t c) override;
    void NotifySettingsChanged() override;
    // ITrayMenuHook.
    void PrepareTrayMenu(HMENU menu) override;

    void StartAgent();
    void StopAgent();
    bool AgentProcessRuns() const;  // the agent this monitor started is there
    // Another softphone was chosen: the agent starts again for it, and the
    // tray names it, not connected until the new agent says so.
    void RestartAgentForAnotherSoftphone();
    void HideConfiguration();
    void Reinitialize();
    void NotifyAgentSettingsChanged();
    UINT RegisterChannelMessage();
    void OnConfigure();
    void OnAbout();
    void OnExit();

    // Driver events (DrvEventAnalayser).
    void QueueDriverEvent(const IMM& imm);
    void UpdateConnectionStatus(uint32_t set, uint32_t clear, bool force);
    void OnStatusUpdated();
    void UpdateGui();
    void StartRingBlink();
    void StopRingBlink();
    void SetCallActive(bool active) { m_bCallActive = active; }
    void SetIconIndex(uint32_t index) { m_IconIndex = index; }
    // NOTIFY_CLOSE_DEVICE: the adapter shown gone, the agent stopped 5 s
    // later (EndCloseDevice), unless the adapter comes back first: then its
    // NOTIFY_OPEN_DEVICE runs EndCloseDevice at once, before it starts the
    // agent again.
    void BeginCloseDevice();
    void EndCloseDevice();
    void PostCustomer(WPARAM wparam, LPARAM code);
    void SendCustomerCallerInfo(const IMM& imm);
    void SendCustomerSoftphoneName();
    void SetCardProperty5(uint32_t value) { m_CardProperty5 = value; }

    CMirelDevice* Device() const { return m_pDevice; }
    CSystemTray* Tray() const { return m_pTray; }
    bool DoNotTranslate() const { return m_bDoNotTranslate; }
    void SetDoNotTranslate(bool on) { m_bDoNotTranslate = on; }
    uint32_t LowCost() const { return m_Ioman.LowCost(); }
    uint32_t Status() const { return m_Status; }
    uint32_t IconIndex() const { return m_IconIndex; }
    bool CallActive() const { return m_bCallActive; }
    uint32_t CardProperty5() const { return m_CardProperty5; }
    const std::string& ProductName() const { return m_ProductName; }
    const std::string& SheetTitle() const { return m_SheetTitle; }
    bool ShowLogoBmp() const { return m_bShowLogoBmp; }
    bool ShowLogoText() const { return m_bShowLogoText; }
    bool HasLogo() const { return m_bLogoPresent; }
    HWND AgentWindow() const { return m_hAgentWnd; }
    std::string GetSoftphoneName();
    CConfigPage& GeneralPage() { return m_ConfigPage; }
    CCallFwPage& CallHandlingPage() { return m_CallFwPage; }
    CallRecorderPage& RecorderPage() { return m_RecorderPage; }
    // Makes a page active (the page that refuses an Apply).
    void ActivatePage(PropertyPage* page);
    void AddPages(uint32_t mask);

  protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code, HWND control) override;
    void OnCancel() override { HideConfiguration(); }
    void OnDestroy() override;
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
    // Apply: enabled while no call is active and a page holds edits.
    void UpdateApplyButton() override;

  private:
    bool Init();
    void LoadBranding();
    void OnConfigureCommand();
    void OnTimer(uintptr_t id);
    void OnPaint();
    void LoadWindowIcon();
    void DrainDriverEvents();
    void SetTrayIcon(uint32_t index);
    LRESULT OnChannelMessage(WPARAM wparam, LPARAM lparam);
    LRESULT OnCustomerMessage(WPARAM wparam, LPARAM lparam);
    std::string Translated(uint32_t id, const char* english) const;
    CMonitorPage* PageOfBit(uint32_t bit);

    bool m_bVisible = false;
    bool m_bUpdateVisibility = true;  // the first paints re-apply m_bVisible
    int m_Paints = 0;
    bool m_bLogoPresent = false;
    HICON m_Icons[4] = {221, 222, 224, 223};
    CConfigPage m_ConfigPage;
    CallRecorderPage m_RecorderPage;
    CCallFwPage m_CallFwPage;
    uint32_t m_PagesAdded = 0;
    uint32_t m_PageMask = 0;
    HWND m_hAgentWnd = 0;
    UINT m_ChannelMessage = 0;
    bool m_bInitOk = false;
    CMirelDevice* m_pDevice;
    CSystemTray* m_pTray = nullptr;
    uint32_t m_Status = 0;
    uint32_t m_LastStatus = 0;
    std::string m_Tooltip;
    uintptr_t m_BlinkTimer = 0;
    uint32_t m_IconIndex = 0;
    bool m_bCallActive = false;
    CCustomerConfigDlg* m_pCustomerDlg = nullptr;
    CQuillTAMDialog* m_pQuillDlg = nullptr;
    UINT m_EventMessage = 0;
    HWND m_hCustomerWnd = 0;
    std::string m_ProductName;
    std::string m_ApplicationName;
    std::string m_SheetTitle;
    bool m_bShowLogoBmp = false;
    bool m_bShowLogoText = false;
    uint32_t m_CardProperty5 = 0;
    bool m_bDoNotTranslate = false;
    HICON m_hIcon = 0;
    CAgentSupervisor m_Agent{m_pDevice};

    CIomanClient m_Ioman;
    std::mutex m_EventMutex;
    std::deque<IMM> m_Events;
    HWND m_hEventWnd = 0;  // where queued events are announced, while the window lives
    bool m_bCloseDevicePending = false;  // the close's timer runs
};
