/*
 * Carries the agent's user interface: a reusable error box, and the main dialog that starts the
 * softphone, logs traffic, sends typed commands and drives the call recorder. Calls that change
 * what is shown pass through RunOnDialogThread, which runs them at once on the dialog's own thread
 * and otherwise queues them for a posted kCarryMessage. OnInitDialog opens that path before it
 * starts the softphone, and OnDestroy closes it again under the same lock. Closing the window
 * merely hides it, so the modal run goes on until EndDialog is called.
 */
#include "agent/agent_dialog.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "agent/message_engine.h"
#include "agent/mirel_api_client.h"
#include "common/log.h"
#include "common/registry.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/keyboard.h"
#include "platform/win32/create_file.h"
#include "platform/win32/file_system.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/overlapped.h"
#include "protocol/imm_codes.h"

namespace {

// Only wakes the dialog: the work itself waits in m_Queue, so the message has no parameters.
constexpr UINT kCarryMessage = WM_APP + 0x102;
constexpr UINT WM_CANCELMODE = 0x001F;

// Indexed by the direction given to AddLogLine, 0 to 4, so the order here is part of that method's
// contract.
const char* const kDialogTags[] = {"[AG]==>", "[SP-->AG]==>", "[AG-->SP]==>", "[SM-->AG]==>",
                                   "[AG-->SM]==>"};

DialogTemplate MainTemplate() {
    return DialogTemplate{"MirelAgent",
                          {
                              {-1, ControlKind::kGroupBox, "Command to SoftPhone"},
                              {IDC_COMMAND_COMBO, ControlKind::kComboBox, ""},
                              {IDC_SEND, ControlKind::kPushButton, "Send"},
                              {-1, ControlKind::kGroupBox, "Events Log"},
                              {IDC_EVENTS_LIST, ControlKind::kListBox, ""},
                              {IDC_CLEAR, ControlKind::kPushButton, "Clear"},
                              {IDC_HOLD_SCROLL, ControlKind::kCheckBox, "HoldScroll"},
                              {IDC_SAVE, ControlKind::kPushButton, "Save"},
                              {IDC_CLOSE, ControlKind::kPushButton, "Close"},
                          }};
}

DialogTemplate ErrorTemplate() {
    return DialogTemplate{"Dialog",
                          {
                              {IDC_ERROR_TEXT, ControlKind::kStatic, "Error !"},
                              {IDC_ERROR_ICON, ControlKind::kPicture, ""},
                              {IDOK, ControlKind::kPushButton, "OK"},
                              {IDCANCEL, ControlKind::kPushButton, "Cancel", kCtlHidden},
                          }};
}

// A missing path and a directory both count as no file.
bool FileExists(const std::string& windows_path) {
    const DWORD attributes = GetFileAttributesA(windows_path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// ---- CErrorMessageDlg ----

CErrorMessageDlg::CErrorMessageDlg() : Dialog(ErrorTemplate()) {}

BOOL CErrorMessageDlg::OnInitDialog() {
    LogMessage("CErrorMessageDlg::OnInitDialog");
    m_Hidden = true;
    ShowWindow(m_hWnd, SW_HIDE);
    return TRUE;
}

void CErrorMessageDlg::ApplyTexts() {
    SetDlgItemText(IDC_ERROR_TEXT, m_Text.c_str());
    SetWindowTextA(m_hWnd, m_Caption.c_str());
}

void CErrorMessageDlg::Show(const std::string& caption, const std::string& text,
                            CMirelApiClient* client) {
    // The texts and the client are stored before the window is shown, because showing can activate
    // it, and WindowProc then writes the stored texts again.
    SetCaption(caption.c_str());
    SetText(text.c_str());
    SetClient(client);
    ShowWindow(m_hWnd, SW_SHOW);
    BringUp();
}

void CErrorMessageDlg::BringUp() {
    ApplyTexts();
    // SWP_NOMOVE and SWP_NOSIZE make the zero coordinates and sizes count for nothing, so the box
    // stays where it is.
    SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetWindowPos(m_hWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetFocus(m_hWnd);
}

LRESULT CErrorMessageDlg::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    // The base class handles the message first, so the icon and texts set below are put on top of
    // its work.
    const LRESULT result = Dialog::WindowProc(message, wparam, lparam);
    if (message == WM_ACTIVATE && LOWORD(wparam) != WA_INACTIVE) {
        SendDlgItemMessage(IDC_ERROR_ICON, STM_SETICON, LoadIconA(nullptr, IDI_HAND), 0);
        if (!m_Text.empty() && !m_Caption.empty()) BringUp();
    }
    return result;
}

// OK and Cancel both end here, so either one sends the same event. The box is hidden, not
// destroyed, and Show can use it again.
void CErrorMessageDlg::Answer() {
    if (m_pClient != nullptr)
        m_pClient->SendToStateMachine(MSG_TYPE_HW_EVENT, NOTIFY_JACK_SWAP, 0, nullptr, nullptr,
                                      nullptr);
    m_Hidden = false;
    ShowWindow(m_hWnd, SW_HIDE);
}

// ---- CMirelAgentDlg ----

CMirelAgentDlg::CMirelAgentDlg(const char* adapter_key, std::function<int()> initialize_softphone)
    : Dialog(MainTemplate()),
      m_InitializeSoftPhone(std::move(initialize_softphone)),
      m_AdapterKey(adapter_key != nullptr ? adapter_key : ""),
      m_Thread(std::this_thread::get_id()) {
    m_TrayMessage = RegisterWindowMessageA("TBHide tray notification");
    CRegistry registry(HKEY_LOCAL_MACHINE, m_AdapterKey.c_str());
    m_DoNotTranslate = registry.ReadDwordDefault("DoNotTranslate", 0) != 0;
    char folder[261] = "";
    registry.ReadString("SoftwareInstallationFolder", folder, sizeof folder);
    char exe[261] = "";
    m_MonitorPath = folder;
    // With the folder C:\Agent and the name Mon the path becomes C:\Agent\Mon.exe; without a name
    // the default program in the same folder is taken.
    if (registry.ReadString("MonitorExeName", exe, sizeof exe) > 0 && exe[0] != '\0') {
        m_MonitorPath += std::string("\\") + exe + ".exe";
    } else {
        m_MonitorPath += "\\MirelMonitor.exe";
    }
    // A path that does not fit the system's 260 characters cannot be run.
    if (m_MonitorPath.size() < 260 && FileExists(m_MonitorPath)) {
        // The registry has a say only when the monitor program exists; otherwise configuring stays
        // off whatever the value is.
        m_NoConfigure = registry.ReadDwordDefault("NoConfigure", 0, "Config\\UI") != 0;
    } else {
        m_NoConfigure = true;
    }
}

CMirelAgentDlg::~CMirelAgentDlg() {
    // OnDestroy has already deleted the recorder and nulled the pointer if the window went that
    // way, which makes this second delete harmless.
    delete m_pRecorder;
    m_pRecorder = nullptr;
}

void CMirelAgentDlg::RunOnDialogThread(std::function<void()> fn) {
    // m_Thread is the thread that constructed the dialog, so the modal loop must run on that same
    // thread. A call made there runs at once, even ahead of work that others have queued.
    if (std::this_thread::get_id() == m_Thread) {
        fn();
        return;
    }
    // The window is made and destroyed on the dialog's thread; the handle to
    // wake it is taken and posted to under the queue's lock, so a line from
    // another thread never meets a window that is going.
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_Queue.push_back(std::move(fn));
    if (m_CarryTarget != 0) PostMessageA(m_CarryTarget, kCarryMessage, 0, 0);
}

void CMirelAgentDlg::RunQueued() {
    std::vector<std::function<void()>> queue;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        // The queue is emptied under the lock but run outside it, so other threads can go on
        // queuing meanwhile. What they add posts its own message and waits for the next round.
        queue.swap(m_Queue);
    }
    for (auto& fn : queue) fn();
}

void CMirelAgentDlg::SetApiClient(CMirelApiClient* client) {
    m_pClient = client;
    // Covers a client that is set after the recorder was made. For the other order, OnInitDialog
    // hands over m_pClient when it creates the recorder.
    if (m_pRecorder != nullptr) m_pRecorder->SetOwnerClient(client);
}

void CMirelAgentDlg::SetMessageEngine(CMessageEngine* engine) {
    m_pEngine = engine;
}

void CMirelAgentDlg::SetAdapterKey(const char* key) {
    std::string copy = key != nullptr ? key : "";
    RunOnDialogThread([this, copy] { m_AdapterKey = copy; });
}

// The tests are ranked: without the adapter bit the result is 0 even if the other bits are set,
// and without the softphone bit it is 1 even when off hook. Only with both does the hook bit
// choose between 2 and 3.
int CMirelAgentDlg::StatusIndex(uint32_t status) {
    if ((status & STATUS_ADAPTER_PRESENT) == 0) return 0;
    if ((status & STATUS_SOFTPHONE_ATTACHED) == 0) return 1;
    return (status & STATUS_OFF_HOOK) != 0 ? 3 : 2;
}

void CMirelAgentDlg::ShowIcon(int index) {
    m_IconShown = index;
}

void CMirelAgentDlg::UpdateStatus() {
    RunOnDialogThread([this] {
        // Read inside the queued function, so the display shows the status at the time it runs,
        // not at the time of the call. No client counts as no adapter.
        const uint32_t status = m_pClient != nullptr ? m_pClient->GetConnectionStatus() : 0;
        const std::string name = m_pClient != nullptr ? m_pClient->GetSoftphoneName() : "";
        // The XOR leaves a bit set only where old and new status differ, so the message is posted
        // when the adapter comes or goes, but not when just the softphone or hook state changes.
        if (((status ^ m_LastStatus) & STATUS_ADAPTER_PRESENT) != 0 && m_hWnd != 0)
            PostMessageA(m_hWnd, WM_CANCELMODE, 0, 0);
        ShowIcon(StatusIndex(status));
        if (status & STATUS_ADAPTER_PRESENT) {
            const bool attached = (status & STATUS_SOFTPHONE_ATTACHED) != 0;
            const char* word = attached ? "Connected" : "Disconnected";
            const char* translated =
                m_DoNotTranslate ? nullptr : AgentTranslation(attached ? 66 : 67);
            m_TrayTip = name + " " + (translated != nullptr ? translated : word);
        } else {
            const char* translated = m_DoNotTranslate ? nullptr : AgentTranslation(142);
            m_TrayTip = std::string("MirelAgent ") +
                        (translated != nullptr ? translated : "Device Not Present");
        }
        // Stored last, because the comparison above needs the previous status.
        m_LastStatus = status;
    });
}

void CMirelAgentDlg::StartBlink() {
    RunOnDialogThread([this] {
        // Runs inline, since this is already the dialog's thread. It ends an earlier blink first
        // and also puts the icon back to 2.
        StopBlink();
        m_BlinkTimer = SetTimer(m_hWnd, kBlinkTimer, 500, nullptr);
    });
}

void CMirelAgentDlg::StopBlink() {
    RunOnDialogThread([this] {
        if (m_BlinkTimer != 0) KillTimer(m_hWnd, kBlinkTimer);
        m_BlinkTimer = 0;
        ShowIcon(2);
    });
}

void CMirelAgentDlg::ShowOffHookIcon() {
    RunOnDialogThread([this] {
        StopBlink();
        // Must follow StopBlink, which sets icon 2 and would otherwise overwrite the off-hook
        // icon.
        ShowIcon(3);
    });
}

void CMirelAgentDlg::ShowAttachedIcon() {
    RunOnDialogThread([this] {
        StopBlink();
        ShowIcon(2);
    });
}

void CMirelAgentDlg::AddLogLine(const char* text, int direction) {
    std::string copy = text != nullptr ? text : "";
    RunOnDialogThread([this, copy, direction] {
        // Checked when the function runs: a line is dropped, not kept for later, unless the
        // settings are there and UiEnable is exactly 1.
        if (m_pSettings == nullptr || m_pSettings->UiEnable.load() != 1) return;
        Control* list = Item(IDC_EVENTS_LIST);
        if (list == nullptr) return;
        const char* tag = direction >= 0 && direction <= 4 ? kDialogTags[direction] : "";
        // The limit of 128 applies to the text alone. A text of 200 characters with direction 1
        // gives the 12-character tag plus 128, so 140 in all.
        const std::string line = std::string(tag) + copy.substr(0, 128);
        SendDlgItemMessage(IDC_EVENTS_LIST, LB_ADDSTRING, 0,
                           reinterpret_cast<LPARAM>(line.c_str()));
        // Moves to the newest line, index 4 of 5. With the scroll held the position is left alone,
        // so the reader keeps their place.
        if (!m_HoldScroll) list->position = static_cast<int>(list->items.size()) - 1;
    });
}

int CMirelAgentDlg::HorizontalExtent() {
    return static_cast<int>(SendDlgItemMessage(IDC_EVENTS_LIST, LB_GETHORIZONTALEXTENT, 0, 0));
}

std::vector<std::string> CMirelAgentDlg::LogLines() {
    Control* list = Item(IDC_EVENTS_LIST);
    return list != nullptr ? list->items : std::vector<std::string>();
}

BOOL CMirelAgentDlg::OnInitDialog() {
    {
        // What other threads queued before the window was there runs now.
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        // Set before the softphone starts below, so calls that its threads make during start-up
        // can already wake the dialog.
        m_CarryTarget = m_hWnd;
        if (!m_Queue.empty()) PostMessageA(m_CarryTarget, kCarryMessage, 0, 0);
    }
    m_EventsList.Attach(this, IDC_EVENTS_LIST);
    SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, static_cast<LPARAM>(kAgentProgramIcon));
    SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, static_cast<LPARAM>(kAgentProgramIcon));
    SetDlgItemText(IDC_HOLD_SCROLL, "AutoScroll");
    // A result of 0 starts a retry every 3 seconds, which OnTimer ends once a call returns 1.
    // Without a callback there is neither a start nor a retry.
    if (m_InitializeSoftPhone && m_InitializeSoftPhone() == 0) {
        SetTimer(m_hWnd, kSoftphoneRetryTimer, kSoftphoneRetryMs, nullptr);
        m_SoftphoneRetry = true;
    }
    SetWindowTextA(m_hWnd, "MirelAgent");
    m_RecorderMessage = RegisterWindowMessageA("MIREL_RECORDER_INTERFACE_MESSAGE");
    if (CallRecorderFactory factory = GetCallRecorderFactory()) {
        m_pRecorder = factory(m_AdapterKey.c_str());
        // The softphone start above may already have set m_pClient; if it is still null,
        // SetApiClient passes the client on later.
        if (m_pRecorder != nullptr) m_pRecorder->SetOwnerClient(m_pClient);
    }
    SetTimer(m_hWnd, kRecorderPollTimer, 200, nullptr);
    return TRUE;
}

LRESULT CMirelAgentDlg::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    // Without the user interface the window is hidden on every message (the
    // hiding itself sends messages, which must not hide again).
    if (m_pSettings != nullptr && m_pSettings->UiEnable.load() == 0 && m_hWnd != 0 && !m_Hiding &&
        IsWindowVisible(m_hWnd)) {
        m_Hiding = true;
        ShowWindow(m_hWnd, SW_HIDE);
        m_Hiding = false;
    }
    if (message == kCarryMessage) {
        RunQueued();
        return 0;
    }
    // The second test matters before registration, while m_RecorderMessage is 0: a message
    // numbered 0 would otherwise be taken for the recorder's.
    if (message == m_RecorderMessage && m_RecorderMessage != 0) {
        const LRESULT result = OnRecorderMessage(wparam, lparam);
        // Zero is a real answer, such as not recording, so only a negative result goes on to the
        // default handling.
        if (result >= 0) return result;
        return DefWindowProcA(m_hWnd, message, wparam, lparam);
    }
    switch (message) {
        case WM_TIMER:
            OnTimer(wparam);
            return 0;
        case WM_COPYDATA: {
            const HWND sender = static_cast<HWND>(wparam);
            LogMessage(sender == m_hWnd ? "Self, 0x%x\n" : "Other, 0x%x\n", sender);
            auto* data = reinterpret_cast<COPYDATASTRUCT*>(lparam);
            if (data != nullptr) {
                const char* bytes = static_cast<const char*>(data->lpData);
                // The length stops at the first zero byte or at cbData, whichever comes first, so
                // text without a terminator is not read past its end. The precision in the format
                // below keeps to the same length.
                const int n = bytes != nullptr ? static_cast<int>(strnlen(bytes, data->cbData)) : 0;
                LogMessage("text: %.*s\n", n, bytes != nullptr ? bytes : "");
                data->cbData = 0;
            }
            return DefWindowProcA(m_hWnd, message, wparam, lparam);
        }
        case WM_CLOSE:
            // Hidden, not ended: the agent goes on working without its window.
            ShowWindow(m_hWnd, SW_HIDE);
            return 0;
        case WM_PAINT:
            OnPaint();
            return 0;
        case WM_QUERYDRAGICON:
            return static_cast<LRESULT>(kAgentProgramIcon);
        default:
            return Dialog::WindowProc(message, wparam, lparam);
    }
}

// A result of 0 or more is the reply to the sender, while -1 asks WindowProc for the default
// handling. The window in lparam is remembered as the page that later polls are given.
LRESULT CMirelAgentDlg::OnRecorderMessage(WPARAM wparam, LPARAM lparam) {
    const HWND sender = static_cast<HWND>(lparam);
    switch (wparam) {
        case SESSION_RECORDER_MESSAGE_START:
            LogMessage("CallRecorder Message>>> SESSION_RECORDER_MESSAGE_START");
            if (m_pRecorder != nullptr) m_pRecorder->StartRecording();
            return 1;
        case SESSION_RECORDER_MESSAGE_STOP:
            LogMessage("CallRecorder Message>>> SESSION_RECORDER_MESSAGE_STOP");
            if (m_pRecorder != nullptr) m_pRecorder->StopRecording();
            return 1;
        case SESSION_RECORDER_GUI_ALIVE:
            LogMessage("CallRecorder Message>>> SESSION_RECORDER_GUI_ALIVE");
            m_RecorderPage = sender;
            LogMessage("Recorder GUI window - 0x%x", sender);
            // The sender is noted, yet the message still goes to the default handling.
            return -1;
        case SESSION_RECORDER_SETTINGS_UPDATE_MESSAGE:
            LogMessage("CallRecorder Message>>> SESSION_RECORDER_SETTINGS_UPDATE_MESSAGE");
            if (m_pRecorder != nullptr) {
                m_RecorderPage = sender;
                LogMessage("Recorder GUI window - 0x%x", sender);
                m_pRecorder->UpdateSettings();
            }
            return 1;
        case SESSION_RECORDER_QUERY_STATE:
            // The same answer as for a recorder that is idle, but here the sender is not
            // remembered.
            if (m_pRecorder == nullptr) return 0;
            m_RecorderPage = sender;
            LogMessage("Recorder GUI window - 0x%x", sender);
            return m_pRecorder->IsRecording() ? 1 : 0;
        default:
            return -1;
    }
}

void CMirelAgentDlg::OnTimer(uintptr_t id) {
    if (id == kSoftphoneRetryTimer) {
        // Each try runs the whole start again, including the registry read, so a softphone chosen
        // after the agent started is picked up without a restart.
        if (m_InitializeSoftPhone && m_InitializeSoftPhone() == 1) {
            KillTimer(m_hWnd, kSoftphoneRetryTimer);
            m_SoftphoneRetry = false;
            LogMessage("KillTimer(%d)", static_cast<int>(kSoftphoneRetryTimer));
        }
    } else if (id == kRecorderPollTimer) {
        // Setting a timer under an id in use replaces it, so a nonzero poll begins a fresh 200 ms
        // wait and does not add a second timer.
        if (m_pRecorder != nullptr && m_pRecorder->Poll(m_RecorderPage, m_RecorderMessage) != 0)
            SetTimer(m_hWnd, kRecorderPollTimer, 200, nullptr);
    } else if (id == kBlinkTimer) {
        // No tray icon is shown: the blink has nothing to draw.
    }
}

BOOL CMirelAgentDlg::OnCommand(WORD id, WORD code, HWND control) {
    switch (id) {
        case IDC_SEND:
            OnSend();
            return TRUE;
        case IDC_CLEAR:
            SendDlgItemMessage(IDC_EVENTS_LIST, LB_RESETCONTENT, 0, 0);
            return TRUE;
        case IDC_HOLD_SCROLL:
            m_HoldScroll = IsDlgButtonChecked(IDC_HOLD_SCROLL) == BST_CHECKED;
            // The label names the mode now in force, not what a click would do.
            SetDlgItemText(IDC_HOLD_SCROLL, m_HoldScroll ? "HoldScroll" : "AutoScroll");
            return TRUE;
        case IDC_SAVE:
            OnSave();
            return TRUE;
        case IDC_CLOSE:
            ShowWindow(m_hWnd, SW_HIDE);
            return TRUE;
        default:
            return Dialog::OnCommand(id, code, control);
    }
}

void CMirelAgentDlg::OnSend() {
    std::string text = GetDlgItemText(IDC_COMMAND_COMBO);
    // A text of 1500 characters is cut to 1023, which with its terminator makes the 1024 bytes
    // passed on below.
    if (text.size() > 1023) text.resize(1023);
    if (text.empty()) return;
    if (Control* combo = Item(IDC_COMMAND_COMBO)) combo->items.insert(combo->items.begin(), text);
    // Listed before the engine is checked, so a command appears in the log even when there is no
    // engine to take it.
    SendDlgItemMessage(IDC_EVENTS_LIST, LB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(("==>>" + text).c_str()));
    if (m_pEngine == nullptr) {
        LogMessage("Message Window does not exsist!");
        return;
    }
    // The count includes the terminating zero. The structure points into the local string, so both
    // are valid only during the call below.
    COPYDATASTRUCT data{0, static_cast<DWORD>(text.size() + 1), text.data()};
    m_pEngine->DispatchMessageToSoftphone(&data);
}

bool CMirelAgentDlg::WriteLogFile(const std::string& path, const std::vector<std::string>& lines,
                                  time_t now) {
    struct tm local {};
    localtime_r(&now, &local);
    char date[128];
    // The date in the system's own words, whatever the user's locale.
    std::strftime(date, sizeof date, "%A, %B %d, %Y\n\n", &local);
    // The date ends in two line feeds, which leaves an empty line between the heading and the
    // first log line.
    std::string text = std::string("MirelAgent Log file, Created on: ") + date;
    for (const auto& line : lines) text += line + "\n";
    // CREATE_ALWAYS replaces an existing file, and the share mode 0 keeps others from opening it
    // during the write.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    // A write that succeeds but stores fewer bytes than asked also counts as a failure.
    return ok && written == text.size();
}

void CMirelAgentDlg::OnSave() {
    std::string chosen;
    if (!mirel::desktop::ChooseFile(true, m_hWnd, "Save log file as", "MirelAgent.log",
                                    "Log File (*.log)|*.log||", &chosen))
        return;
    WriteLogFile(chosen, LogLines(), time(nullptr));
}

void CMirelAgentDlg::OnPaint() {
    PAINTSTRUCT paint{};
    const HDC dc = BeginPaint(m_hWnd, &paint);
    // Minimised: the program icon, centred.
    if (IsIconic(m_hWnd)) mirel::desktop::DrawIconCentred(m_hWnd, dc, kAgentProgramIcon);
    // Needed even when nothing was drawn: the pair with BeginPaint marks the window as painted,
    // and without it WM_PAINT would keep coming.
    EndPaint(m_hWnd, &paint);
}

void CMirelAgentDlg::OnDestroy() {
    // The timer and the recorder go together, so no poll finds a recorder that has been deleted.
    KillTimer(m_hWnd, kRecorderPollTimer);
    if (m_BlinkTimer != 0) KillTimer(m_hWnd, kBlinkTimer);
    m_BlinkTimer = 0;
    delete m_pRecorder;
    m_pRecorder = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        // Queued functions may hold this dialog's pointer, so they are discarded unrun. With the
        // target at 0, later calls from other threads are still queued but post nothing.
        m_Queue.clear();
        m_CarryTarget = 0;
    }
}
