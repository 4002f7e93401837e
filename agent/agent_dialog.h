// The agent's main dialog CMirelAgentDlg (template 102), the frame of the
// agent's whole run, and the error box CErrorMessageDlg (template 138)
// through which the jack-swap warning is shown and answered.
//
// The dialog's operations that the softphone client calls may come from the
// I/O manager's thread: they are carried over to the dialog's own thread
// (queued, then run on a private posted message), in order.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_interfaces.h"
#include "agent/agent_settings.h"
#include "agent/log_list_box.h"
#include "platform/desktop/dialog.h"
#include "protocol/recorder_interface.h"

// Controls of template 102.
constexpr int IDC_COMMAND_COMBO = 1005;
constexpr int IDC_SEND = 1002;
constexpr int IDC_EVENTS_LIST = 1008;
constexpr int IDC_CLEAR = 1009;
constexpr int IDC_HOLD_SCROLL = 1011;
constexpr int IDC_SAVE = 1012;
constexpr int IDC_CLOSE = 1007;
// Controls of template 138.
constexpr int IDC_ERROR_TEXT = 1018;
constexpr int IDC_ERROR_ICON = 1020;

constexpr uintptr_t kSoftphoneRetryTimer = 16;
constexpr UINT kSoftphoneRetryMs = 3000;
constexpr uintptr_t kBlinkTimer = 32;
constexpr uintptr_t kRecorderPollTimer = 0x2091102;
// The program icon (icon resource 100).
constexpr HICON kAgentProgramIcon = 100;

class CMirelApiClient;
class CMessageEngine;

class CErrorMessageDlg : public Dialog {
  public:
    CErrorMessageDlg();
    void SetCaption(const char* text) { m_Caption = text != nullptr ? text : ""; }
    void SetText(const char* text) { m_Text = text != nullptr ? text : ""; }
    void SetClient(CMirelApiClient* client) { m_pClient = client; }
    // The text into static 1018, the caption into the title.
    void ApplyTexts();
    // Shows the box with these texts above every window; its answer goes
    // to the client.
    void Show(const std::string& caption, const std::string& text, CMirelApiClient* client);
    bool IsHiddenAfterCreation() const { return m_Hidden; }

  protected:
    BOOL OnInitDialog() override;
    void OnOK() override { Answer(); }
    void OnCancel() override { Answer(); }
    // On activation: the system's error icon, and with both texts set the
    // texts again, above every window, with the focus.
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;

  private:
    void Answer();
    // The texts written again, topmost and then an ordinary top window at
    // the same place, and the focus.
    void BringUp();

    std::string m_Text;
    std::string m_Caption;
    CMirelApiClient* m_pClient = nullptr;
    bool m_Hidden = false;
};

class CMirelAgentDlg : public Dialog, public IAgentOwnerDialog {
  public:
    // initialize_softphone: the application's InitializeSoftPhone.
    CMirelAgentDlg(const char* adapter_key, std::function<int()> initialize_softphone);
    ~CMirelAgentDlg() override;

    void SetSettings(CAgentSettings* settings) { m_pSettings = settings; }

    // IAgentOwnerDialog
    void SetApiClient(CMirelApiClient* client) override;
    void SetMessageEngine(CMessageEngine* engine) override;
    void SetAdapterKey(const char* key) override;
    void UpdateStatus() override;
    void StartBlink() override;
    void StopBlink() override;
    void ShowOffHookIcon() override;
    void ShowAttachedIcon() override;
    void AddLogLine(const char* text, int direction) override;
    ICallRecorder* GetCallRecorder() override { return m_pRecorder; }

    // The icon index of a client status (0 no adapter, 1 not attached, 2
    // attached on hook, 3 off hook).
    static int StatusIndex(uint32_t status);
    int IconShown() const { return m_IconShown; }
    uint32_t LastStatus() const { return m_LastStatus; }
    std::string TrayTip() const { return m_TrayTip; }
    bool NoConfigure() const { return m_NoConfigure; }
    const std::string& MonitorPath() const { return m_MonitorPath; }
    bool DoNotTranslate() const { return m_DoNotTranslate; }
    // The events list's horizontal extent (CLogListBox keeps it).
    int HorizontalExtent();
    std::vector<std::string> LogLines();
    // Runs fn on the dialog's thread: at once when called there, else
    // queued and run in order when the dialog takes its messages.
    void RunOnDialogThread(std::function<void()> fn);
    // The log file as Save writes it.
    static bool WriteLogFile(const std::string& path, const std::vector<std::string>& lines,
                             time_t now);

  protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code, HWND control) override;
    void OnOK() override { OnSend(); }
    void OnCancel() override { ShowWindow(m_hWnd, SW_HIDE); }
    LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
    void OnDestroy() override;

  private:
    void OnSend();
    void OnSave();
    void OnPaint();
    void OnTimer(uintptr_t id);
    LRESULT OnRecorderMessage(WPARAM wparam, LPARAM lparam);
    void ShowIcon(int index);
    void RunQueued();

    CMirelApiClient* m_pClient = nullptr;
    CMessageEngine* m_pEngine = nullptr;
    CAgentSettings* m_pSettings = nullptr;
    std::function<int()> m_InitializeSoftPhone;
    std::string m_AdapterKey;
    ICallRecorder* m_pRecorder = nullptr;
    HWND m_RecorderPage = 0;
    bool m_NoConfigure = true;
    std::string m_MonitorPath;
    bool m_DoNotTranslate = false;
    bool m_HoldScroll = false;
    uint32_t m_LastStatus = 0;
    uintptr_t m_BlinkTimer = 0;
    int m_IconShown = 0;
    std::string m_TrayTip;
    CLogListBox m_EventsList;
    UINT m_RecorderMessage = 0;
    UINT m_TrayMessage = 0;
    bool m_SoftphoneRetry = false;
    bool m_Hiding = false;

    std::thread::id m_Thread;
    std::mutex m_QueueMutex;
    std::vector<std::function<void()>> m_Queue;
    HWND m_CarryTarget = 0;  // under m_QueueMutex: the window while it is there
};
