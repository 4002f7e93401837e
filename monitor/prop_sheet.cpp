/*
 * The property sheet is the monitor's centre: it runs as a mostly hidden modal window that owns
 * the tray icon, the three settings pages, the agent process and the I/O manager client. Driver
 * events wait in a mutex-guarded queue until a posted message makes the window's thread drain
 * them. What they change ends up as bits in m_Status, and each change of those bits is turned into
 * the tray icon, the tooltip and the enabled state of pages and buttons. The client starts in the
 * constructor, before there is a window, so OnInitDialog has to publish the window handle, collect
 * the waiting events and only then start the agent. OnDestroy stops the client first and the agent
 * last.
 */
#include "monitor/prop_sheet.h"

#include <cstring>

#include "common/app_manager.h"
#include "common/language_table.h"
#include "common/program_send.h"
#include "monitor/about_dlg.h"
#include "monitor/customer_config_dlg.h"
#include "monitor/dialog_helpers.h"
#include "monitor/drv_event_analyser.h"
#include "monitor/monitor_log.h"
#include "monitor/monitor_resources.h"
#include "monitor/quill_tam_dialog.h"
#include "platform/clock/clock.h"
#include "platform/desktop/icon.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/shell_tray.h"
#include "platform/win32/file_system.h"
#include "protocol/imm_codes.h"

namespace {

// A private message: driver events are waiting in the queue.
constexpr UINT kDriverEventMessage = WM_APP + 0x101;

// Used for the window when CustomCfg.ico cannot be loaded from the Windows folder.
constexpr HICON kProgramIcon = 138;

// True while the modal About dialog runs. The tray menu can still be used meanwhile, and a second
// About is then ignored.
bool g_about_open = false;

}  // namespace

// Packs three texts into slots of 32 bytes, so out must hold at least 96. Each text is cut to 31
// bytes and the buffer is zeroed first, so every slot ends with a zero: a Str2 of 40 characters
// fills bytes 32 to 62 and leaves byte 63 at 0.
void EncodeCustomerCallerInfo(const IMM& imm, uint8_t out[kCustomerCallerInfoSize]) {
    std::memset(out, 0, kCustomerCallerInfoSize);
    const char* fields[3] = {imm.Str1, imm.Str2, imm.Str3};
    for (int i = 0; i < 3; ++i) {
        const size_t n = strnlen(fields[i], 31);
        std::memcpy(out + 32 * i, fields[i], n);
    }
}

// Searches for substrings, not whole words, so "--rec" counts as "-rec". "-cfg -rec" gives the
// General and Recorder bits. Null, an empty line or a line with none of the three texts ("-reload"
// alone, for instance) gives 7, all pages.
uint32_t PageMaskFromCommandLine(const char* command_line) {
    if (command_line == nullptr || *command_line == '\0') return 7;
    uint32_t mask = 0;
    if (std::strstr(command_line, "-cfg") != nullptr) mask |= kPageGeneral;
    if (std::strstr(command_line, "-cfw") != nullptr) mask |= kPageCallHandling;
    if (std::strstr(command_line, "-rec") != nullptr) mask |= kPageRecorder;
    return mask != 0 ? mask : 7;
}

CPropSheet::CPropSheet(const char* caption, CMirelDevice* device, uint32_t page_mask)
    : PropertySheet(caption), m_PageMask(page_mask), m_pDevice(device) {
    m_ConfigPage.SetSheet(this);
    m_CallFwPage.SetSheet(this);
    m_RecorderPage.SetSheet(this);
    // Must come before AddPages: Init zeroes m_PagesAdded, from which AddPages works out what to
    // add or remove.
    m_bInitOk = Init();
    AddPages(LowCost() != 0 ? page_mask & ~kPageCallHandling : page_mask);
    m_RecorderPage.UpdateSettings(this);
    m_bLogoPresent = false;
}

// The client holds a pointer to this sheet, so it is stopped before the members go. OnDestroy
// stops it too, but does not run for a sheet whose window was never created.
CPropSheet::~CPropSheet() {
    m_Ioman.Stop();
    delete m_pTray;
}

// Blocks the caller while it waits for device info: at most 21 checks with 100 ms after each
// failed one, so about 2.1 s. Without valid info it logs a warning and goes on, and still returns
// true.
bool CPropSheet::Init() {
    m_PagesAdded = 0;
    m_pTray = new CSystemTray;
    m_hAgentWnd = 0;
    // An agent left from before is stopped here. The new one is started in OnInitDialog, when
    // there is a window to hear its announcement.
    if (m_pDevice->IsAppRunning(APM_APP_ID_AGENT)) StopAgent();
    // Events may arrive from here on, though the window does not exist yet. They stay in the queue
    // until OnInitDialog posts the first drain message.
    m_Ioman.Start(&DrvEventAnalayser::Card, IOMAN_CLIENT_MONITOR, this);
    bool valid = false;
    for (int i = 0; i < 21 && !valid; ++i) {
        if (m_Ioman.DeviceInfoValid()) {
            MonitorLogMessage("NOTE: Valid device info received!");
            valid = true;
        } else {
            mirel::clock::SleepNs(100'000'000);
        }
    }
    if (!valid) MonitorLogMessage("WARNING: No valid device info received!");
    m_bDoNotTranslate = ReadSettingDwordOr(m_pDevice->GetAdapterKey().c_str(),
                                           AdapterSettingId::DoNotTranslate, 0) != 0;
    char folder[MAX_PATH] = "";
    GetWindowsDirectoryA(folder, sizeof folder);
    const std::string logo = std::string(folder) + "\\CustLogo.bmp";
    m_bLogoPresent = GetFileAttributesA(logo.c_str()) != INVALID_FILE_ATTRIBUTES;
    m_bVisible = false;
    Reinitialize();
    return true;
}

void CPropSheet::SetVisible(bool visible) {
    MonitorLogMessage("SetVisible(%d)", visible ? 1 : 0);
    m_bVisible = visible;
}

void CPropSheet::LoadBranding() {
    m_ProductName = m_pDevice->GetProductName();
    m_ApplicationName = m_pDevice->GetApplicationName();
    m_SheetTitle = m_pDevice->GetMonitorAppTitle();
    m_bShowLogoBmp = m_pDevice->GetShowLogoBmp();
    m_bShowLogoText = m_pDevice->GetShowLogoText();
}

void CPropSheet::Reinitialize() {
    m_BlinkTimer = 0;
    m_Status = kStatusStarted;
    m_bCallActive = false;
    LoadBranding();
    m_bInitOk = true;
    // The agent announces itself to the sheet's window once, as it starts:
    // it is started when that window is there to hear it (OnInitDialog).
    if (m_hWnd != 0) StartAgent();
}

CMonitorPage* CPropSheet::PageOfBit(uint32_t bit) {
    switch (bit) {
        case kPageGeneral:
            return &m_ConfigPage;
        case kPageCallHandling:
            return &m_CallFwPage;
        default:
            return &m_RecorderPage;
    }
}

// Makes the sheet hold exactly the pages in mask, touching only those that differ from
// m_PagesAdded. With General and Recorder in and a mask of General and Call handling, it adds Call
// handling, removes Recorder and leaves General alone.
void CPropSheet::AddPages(uint32_t mask) {
    for (uint32_t bit : {kPageGeneral, kPageCallHandling, kPageRecorder}) {
        PageOfBit(bit)->SetHelpFlag(false);
    }
    for (uint32_t bit : {kPageGeneral, kPageCallHandling, kPageRecorder}) {
        CMonitorPage* page = PageOfBit(bit);
        if ((mask & bit) != 0 && (m_PagesAdded & bit) == 0) {
            AddPage(page);
            page->SetSheet(this);
            m_PagesAdded |= bit;
        } else if ((mask & bit) == 0 && (m_PagesAdded & bit) != 0) {
            RemovePage(page);
            m_PagesAdded &= ~bit;
        }
    }
}

// A page that is not on the sheet at present changes nothing.
void CPropSheet::ActivatePage(PropertyPage* page) {
    for (int i = 0; i < GetPageCount(); ++i) {
        if (GetPage(i) == page) SetActivePage(i);
    }
}

BOOL CPropSheet::OnInitDialog() {
    PropertySheet::OnInitDialog();
    ShowWindow(m_hWnd, SW_HIDE);
    HideConfiguration();
    // The sheet is hidden whichever dialog the softphone type chose, so the
    // first Configure loads its pages.
    m_bVisible = false;
    m_ChannelMessage = RegisterWindowMessageA(kAppMessageChannel);
    m_EventMessage = RegisterWindowMessageA("MirelEventWindowsMessage");
    m_hCustomerWnd = 0;
    m_Agent.SetWindow(m_hWnd);
    RegisterMonitorMenus();
    m_pTray->Create(0, kTrayCallbackMessage, "This is a Tray Icon - Right click on me!", m_Icons[0],
                    IDR_TRAY_MENU, TRUE);
    m_pTray->SetTargetWnd(m_hWnd);
    m_pTray->SetMenuHook(this);
    m_pTray->SetMenuDefaultItem(ID_CONFIGURE, FALSE);
    LoadWindowIcon();
    // Card property 5: whether the adapter can wake the computer.
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = MSG_TYPE_HW_EVENT;
    imm.Message = NOTIFY_HW_CARD_PROPERTIES;
    imm.Info = 0;
    imm.Str1[0] = 5;
    Send(IOMAN_CODE_SEND, &imm, sizeof imm, 1, 0, 0, 0);
    // Replaces the placeholder tooltip and picks the icon from the present status before the tray
    // icon is shown.
    OnStatusUpdated();
    m_pTray->UnhideIcon();
    // Events that came before the window.
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        // From here on QueueDriverEvent posts a message for each event. Those queued earlier had
        // no window to post to, so the message below drains them; if it finds the queue empty it
        // does no harm.
        m_hEventWnd = m_hWnd;
    }
    PostMessageA(m_hWnd, kDriverEventMessage, 0, 0);
    // Only now: the agent's announcement finds this window.
    StartAgent();
    return TRUE;
}

// Only code, imm and value are passed on; the size and the last three arguments are ignored. The
// result is 0 whatever the client did, so it tells a caller nothing about delivery.
uint32_t CPropSheet::Send(uint32_t code, const IMM* imm, uint32_t, uint32_t value, uint32_t,
                          uint32_t, uint32_t) {
    m_Ioman.SendToAdapter(value, code, imm);
    return 0;
}

// The sheet's messages to other programs are waited for a few seconds at
// most (SendToProgram): a stopped agent or customer application holds up
// neither the tray nor the monitor's end, and gets them when it goes on.
void CPropSheet::NotifySettingsChanged() {
    SendToProgram(HWND_BROADCAST, RegisterWindowMessageA(kAppMessageChannel), m_hWnd,
                  MonitorNotifyRegistryChanges);
}

// Goes to the agent's own window once AgentNotifyAlive has named it, and to all top-level windows
// until then.
void CPropSheet::NotifyAgentSettingsChanged() {
    SendToProgram(m_hAgentWnd != 0 ? m_hAgentWnd : HWND_BROADCAST,
                  RegisterWindowMessageA(kAppMessageChannel), m_hWnd, MonitorNotifyRegistryChanges);
}

UINT CPropSheet::RegisterChannelMessage() {
    m_ChannelMessage = RegisterWindowMessageA(kAppMessageChannel);
    return m_ChannelMessage;
}

std::string CPropSheet::Translated(uint32_t id, const char* english) const {
    return TranslatedText(m_bDoNotTranslate, id, english);
}

void CPropSheet::PrepareTrayMenu(HMENU menu) {
    const std::string about = Translated(150, "About");
    const std::string configure = Translated(149, "&Configure");
    const std::string exit = Translated(151, "E&xit");
    ModifyMenuA(menu, ID_APP_ABOUT, MF_BYCOMMAND | MF_STRING, ID_APP_ABOUT, about.c_str());
    ModifyMenuA(menu, ID_CONFIGURE, MF_BYCOMMAND | MF_STRING, ID_CONFIGURE, configure.c_str());
    ModifyMenuA(menu, ID_APP_EXIT, MF_BYCOMMAND | MF_STRING, ID_APP_EXIT, exit.c_str());
    if (m_Status & kStatusAdapterPresent) {
        ::SetMenuDefaultItem(menu, ID_CONFIGURE, FALSE);
    } else {
        // The two items go by command first, which leaves the separator at position 0 for the
        // deletion by position. Another item placed ahead of it in the menu resource would be
        // deleted in its stead. The default item -1 then means none.
        DeleteMenu(menu, ID_CONFIGURE, MF_BYCOMMAND);
        DeleteMenu(menu, ID_APP_ABOUT, MF_BYCOMMAND);
        DeleteMenu(menu, 0, MF_BYPOSITION);  // the separator
        ::SetMenuDefaultItem(menu, static_cast<UINT>(-1), FALSE);
    }
}

BOOL CPropSheet::OnCommand(WORD id, WORD code, HWND control) {
    // Menu choices and button clicks both arrive with code 0, as BN_CLICKED is 0, so the id alone
    // tells the cases below apart.
    if (id == 0) return TRUE;
    if (code == 0 && id == ID_APP_ABOUT) {
        OnAbout();
        return TRUE;
    }
    if (code == 0 && id == ID_CONFIGURE) {
        OnConfigureCommand();
        return TRUE;
    }
    if (code == 0 && id == ID_APP_EXIT) {
        OnExit();
        return TRUE;
    }
    if (code == BN_CLICKED && id == IDOK) {
        // OK and Cancel hide the sheet and do not end its modal loop, which OnExit does. When
        // Apply fails the sheet stays open with what the user entered.
        if (Apply()) HideConfiguration();
        return TRUE;
    }
    if (code == BN_CLICKED && id == IDCANCEL) {
        HideConfiguration();
        return TRUE;
    }
    if (code == BN_CLICKED && id == ID_APPLY_NOW) {
        Apply();
        UpdateApplyButton();
        return TRUE;
    }
    return PropertySheet::OnCommand(id, code, control);
}

void CPropSheet::OnConfigureCommand() {
    // The adapter may have gone since the menu was built, so the status is checked again.
    if (m_Status & kStatusAdapterPresent) OnConfigure();
}

// Shows one of three forms: the customer dialog, the dialog for softphone type 8, or this sheet.
// The sheet is loaded only while hidden, so choosing Configure again does not reset pages that are
// being edited.
void CPropSheet::OnConfigure() {
    if (m_pDevice->GetMonitorCustomerGUI()) {
        m_pCustomerDlg = new CCustomerConfigDlg(this);
        m_pCustomerDlg->Create(m_hWnd);
    } else if (m_pDevice->GetSoftPhoneType() == 8) {
        m_pQuillDlg = new CQuillTAMDialog(this, m_pDevice->GetAdapterKey());
        m_pQuillDlg->Create(0);
    } else if (!m_bVisible) {
        // Takes the other two pages out first, so that the call below adds them afresh in the
        // fixed order General, Call handling, Recorder. A mask without General removes that page
        // in the second call.
        AddPages(kPageGeneral);
        uint32_t mask = m_pDevice->GetMonitorPages();
        if (mask == 0) mask = 7;
        if (LowCost() != 0) mask &= ~kPageCallHandling;
        AddPages(mask);
        for (int i = 0; i < GetPageCount(); ++i) {
            // Reads the pages anew at each opening, so edits left behind by Cancel do not come
            // back. The cast holds because AddPages puts in only CMonitorPage objects.
            static_cast<CMonitorPage*>(GetPage(i))->OnReset();
        }
        SetActivePage(0);
        if (!m_bDoNotTranslate) {
            TranslateItem(*this, false, 29, IDOK);
            TranslateItem(*this, false, 31, ID_APPLY_NOW);
            TranslateItem(*this, false, 30, IDCANCEL);
        }
        SetWindowTextA(m_hWnd, m_SheetTitle.c_str());
        // Has to be set before ShowWindow: while it is false, WindowProc strips the show flag from
        // the placement and the window would stay hidden.
        m_bVisible = true;
        ShowWindow(m_hWnd, SW_SHOW);
        UpdateGui();
    }
    m_pTray->SetMenuDefaultItem(ID_CONFIGURE, FALSE);
}

void CPropSheet::HideConfiguration() {
    if (m_pDevice->GetMonitorCustomerGUI()) {
        if (m_pCustomerDlg != nullptr) {
            CCustomerConfigDlg* dlg = m_pCustomerDlg;
            // Cleared before the window is destroyed, so a closing message that arrives through
            // WindowProc finds no dialog and cannot delete it a second time.
            m_pCustomerDlg = nullptr;
            dlg->DestroyWindow();
            delete dlg;
        }
    } else if (m_pDevice->GetSoftPhoneType() == 8) {
        if (m_pQuillDlg != nullptr) {
            CQuillTAMDialog* dlg = m_pQuillDlg;
            m_pQuillDlg = nullptr;
            dlg->DestroyWindow();
            delete dlg;
        }
    } else {
        ShowWindow(m_hWnd, SW_HIDE);
        m_bVisible = false;
    }
}

void CPropSheet::OnAbout() {
    if (m_pDevice == nullptr || m_pDevice->GetAdapterKey().empty() || g_about_open) return;
    g_about_open = true;
    CAboutDlg about(DoNotTranslate());
    about.SetKeyPath(m_pDevice->GetAdapterKey().c_str());
    about.SetCloseMode(0);
    about.DoModal(m_hWnd);
    g_about_open = false;
}

void CPropSheet::LoadWindowIcon() {
    char folder[MAX_PATH] = "";
    if (GetWindowsDirectoryA(folder, sizeof folder) == 0) return;
    MonitorLogMessage("External icon path %s", folder);
    const std::string path = std::string(folder) + "\\CustomCfg.ico";
    MonitorLogMessage("External icon path %s", path.c_str());
    m_hIcon = LoadImageA(nullptr, path.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
    if (m_hIcon == 0) m_hIcon = kProgramIcon;
    SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, static_cast<LPARAM>(m_hIcon));
    SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, static_cast<LPARAM>(m_hIcon));
}

void CPropSheet::OnPaint() {
    ReapplyVisibilityAtPaint(m_hWnd, m_bVisible, &m_bUpdateVisibility, &m_Paints);
    PAINTSTRUCT paint{};
    // BeginPaint and EndPaint are needed even when nothing is drawn: they validate the window, and
    // without them WM_PAINT would keep coming.
    const HDC dc = BeginPaint(m_hWnd, &paint);
    // Minimised: the window icon, centred.
    if (IsIconic(m_hWnd)) mirel::desktop::DrawIconCentred(m_hWnd, dc, m_hIcon);
    EndPaint(m_hWnd, &paint);
}

BOOL CPropSheet::PreTranslateMessage(MSG* msg) {
    // A negative key state means the key is down. The message still goes on to the base class, so
    // the focused control sees the key as well.
    if (msg->message == WM_KEYDOWN && msg->wParam == 'U' && GetKeyState(VK_SHIFT) < 0 &&
        GetKeyState(VK_CONTROL) < 0) {
        MonitorLogMessage("CTRL+SHIFT+U");
        m_ConfigPage.ToggleTranslationButton();
    }
    return PropertySheet::PreTranslateMessage(msg);
}

void CPropSheet::OnExit() {
    // Makes UpdateGui return early from now on, so a late status change does not put the tray icon
    // back while the modal loop ends.
    m_bInitOk = false;
    m_pTray->HideIcon();
    EndDialog(IDOK);
}

void CPropSheet::OnDestroy() {
    // No driver event may reach the window while it goes: the I/O manager
    // client stops first, and events still queued stay unhandled.
    m_Ioman.Stop();
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        m_hEventWnd = 0;
    }
    // Repeats what OnExit does, for a window that is destroyed without passing through it.
    m_bInitOk = false;
    m_pTray->HideIcon();
    if (m_BlinkTimer != 0) KillTimer(m_hWnd, kRingBlinkTimer);
    m_BlinkTimer = 0;
    delete m_pCustomerDlg;
    m_pCustomerDlg = nullptr;
    delete m_pQuillDlg;
    m_pQuillDlg = nullptr;
    m_Agent.SetWindow(0);
    StopAgent();
    DestroyIcon(m_hIcon);
    m_hIcon = 0;
}

bool CPropSheet::AgentProcessRuns() const {
    return m_Agent.ProcessRuns();
}

void CPropSheet::StartAgent() {
    m_Agent.Start();
}

void CPropSheet::StopAgent() {
    m_Agent.Stop();
}

void CPropSheet::RestartAgentForAnotherSoftphone() {
    StopAgent();
    // The connection shown was the stopped agent's, with the softphone
    // chosen before: forced, so that the tooltip names the new one even when
    // neither was connected.
    UpdateConnectionStatus(0, kStatusSoftphoneConnected, true);
    StartAgent();
}

// ---- driver events -------------------------------------------------------------

void CPropSheet::QueueDriverEvent(const IMM& imm) {
    // Only queues and posts, so the event itself is handled on the window's thread. The handle is
    // copied under the lock and used after it is released; while it is 0 the event simply waits in
    // the queue.
    HWND hwnd = 0;
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        m_Events.push_back(imm);
        hwnd = m_hEventWnd;
    }
    if (hwnd != 0) PostMessageA(hwnd, kDriverEventMessage, 0, 0);
}

// Takes one event at a time, oldest first, and handles it without the lock, so a handler may queue
// further events or run a message loop without a deadlock. One message can empty the whole queue,
// and the messages left over then find nothing to do.
void CPropSheet::DrainDriverEvents() {
    for (;;) {
        IMM imm;
        {
            std::lock_guard<std::mutex> lock(m_EventMutex);
            if (m_Events.empty()) return;
            imm = m_Events.front();
            m_Events.pop_front();
        }
        DrvEventAnalayser::Handle(*this, imm);
    }
}

void CPropSheet::BeginCloseDevice() {
    // The tray shows the adapter gone at once (a call's blink with it); the
    // agent is stopped 5 s later. The service and the driver each report
    // the adapter gone: one wait covers them all.
    StopRingBlink();
    UpdateConnectionStatus(0, kStatusAdapterPresent, false);
    // A further report does not restart the timer: if the second comes 3 s after the first, the
    // agent is still stopped 5 s after the first.
    if (m_bCloseDevicePending) return;
    m_bCloseDevicePending = true;
    SetTimer(m_hWnd, kCloseDeviceTimer, kCloseDeviceDelayMs, nullptr);
}

void CPropSheet::EndCloseDevice() {
    if (!m_bCloseDevicePending) return;
    m_bCloseDevicePending = false;
    // A window timer repeats until it is killed, and one run is wanted.
    KillTimer(m_hWnd, kCloseDeviceTimer);
    HideConfiguration();
    m_pDevice->ClearAdapterKey();
    StopAgent();
}

// Clears first and sets afterwards, so a bit in both arguments ends up set. A status of 0x5 with
// set 0x2 and clear 0x4 becomes 0x3. An unchanged result does nothing unless force is given, which
// refreshes icon and tooltip all the same.
void CPropSheet::UpdateConnectionStatus(uint32_t set, uint32_t clear, bool force) {
    const uint32_t updated = set | (m_Status & ~clear);
    if (!force && updated == m_Status) return;
    MonitorLogMessage("Connection Status 0x%08x => 0x%08x", m_Status, updated);
    m_Status = updated;
    OnStatusUpdated();
}

std::string CPropSheet::GetSoftphoneName() {
    // A value that cannot be read, or is damaged, names none, as the agent
    // drives none.
    return SoftphoneName(m_pDevice->GetSoftPhoneType());
}

// Icon 0 means no adapter, 1 no softphone connected, 2 connected and 3 off the hook. The adapter
// bit is tested first, so softphone bits left over after the adapter has gone do not show.
void CPropSheet::OnStatusUpdated() {
    const uint32_t s = m_Status;
    if (!(s & kStatusAdapterPresent)) {
        m_IconIndex = 0;
    } else if (!(s & kStatusSoftphoneConnected)) {
        m_IconIndex = 1;
    } else {
        m_IconIndex = (s & kStatusOffHook) ? 3 : 2;
    }
    UpdateGui();
    if (s & kStatusAdapterPresent) {
        m_Tooltip = GetSoftphoneName() + " " +
                    ((s & kStatusSoftphoneConnected) ? Translated(66, "Connected")
                                                     : Translated(67, "Disconnected"));
    } else {
        m_Tooltip = std::string(MonitorString(IDS_COMPANY_NAME)) + " " +
                    Translated(142, "Device Not Present");
    }
    m_pTray->SetTooltipText(m_Tooltip.c_str());
    m_LastStatus = s;
}

// An index above 3 takes the icon out of the tray, which also keeps the access to m_Icons within
// its four entries.
void CPropSheet::SetTrayIcon(uint32_t index) {
    if (index > 3) {
        m_pTray->RemoveIcon();
        return;
    }
    m_pTray->SetIcon(m_Icons[index]);
}

// May be called at any time: before the window exists, or once the program is ending, it only logs
// a warning. During a call OK and Apply are disabled, while Cancel is left as it is.
void CPropSheet::UpdateGui() {
    if (!m_bInitOk) {
        MonitorLogMessage("WARNING: Can not update GUI (Init was not successful)");
        return;
    }
    if (m_hWnd == 0) {
        MonitorLogMessage("WARNING: Can not update GUI (hWnd = NULL)");
        return;
    }
    MonitorLogMessage("Updating GUI: Icon=%d Call=%d", static_cast<int>(m_IconIndex),
                      m_bCallActive ? 1 : 0);
    SetTrayIcon(m_IconIndex);
    m_ConfigPage.SetCallActive(m_bCallActive);
    m_RecorderPage.SetCallActive(m_bCallActive);
    m_CallFwPage.SetCallActive(m_bCallActive);
    EnableItem(*this, IDOK, !m_bCallActive);
    UpdateApplyButton();
}

// Apply can be pressed only when no call is active and at least one page has unsaved changes.
void CPropSheet::UpdateApplyButton() {
    if (m_hWnd == 0) return;
    bool pending = false;
    for (int i = 0; i < GetPageCount(); ++i) pending = pending || GetPage(i)->IsModified();
    EnableItem(*this, ID_APPLY_NOW, !m_bCallActive && pending);
}

void CPropSheet::StartRingBlink() {
    // Ends a blink already running, so a second ring does not leave the state of the first behind.
    StopRingBlink();
    m_BlinkTimer = SetTimer(m_hWnd, kRingBlinkTimer, kRingBlinkPeriodMs, nullptr);
}

// Does nothing without a running blink, so the icon chosen by the status stays. Otherwise the icon
// returns to 2, connected. BeginCloseDevice calls this before it clears the adapter bit for that
// reason: the other way round, icon 2 would cover the icon for a missing adapter.
void CPropSheet::StopRingBlink() {
    if (m_BlinkTimer == 0) return;
    KillTimer(m_hWnd, kRingBlinkTimer);
    m_BlinkTimer = 0;
    m_IconIndex = 2;
    UpdateGui();
}

void CPropSheet::OnTimer(uintptr_t id) {
    if (id == kAgentEndTimer) {
        m_Agent.OnTimer();
        return;
    }
    if (id == kCloseDeviceTimer) {
        EndCloseDevice();
        return;
    }
    if (id != kRingBlinkTimer || m_pTray == nullptr) return;
    // Alternates by what the tray shows now: 2 becomes 3, and anything else becomes 2.
    m_IconIndex = m_pTray->GetIcon() == m_Icons[2] ? 3 : 2;
    UpdateGui();
}

// ---- customer window -------------------------------------------------------------

void CPropSheet::PostCustomer(WPARAM wparam, LPARAM code) {
    // Posted and not sent, so a customer application that hangs does not hold up the monitor.
    if (m_hCustomerWnd != 0) PostMessageA(m_hCustomerWnd, m_EventMessage, wparam, code);
}

void CPropSheet::SendCustomerCallerInfo(const IMM& imm) {
    if (m_hCustomerWnd == 0) return;
    uint8_t record[kCustomerCallerInfoSize];
    EncodeCustomerCallerInfo(imm, record);
    COPYDATASTRUCT cds{CustomerCallerInfo, sizeof record, record};
    SendToProgram(m_hCustomerWnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
}

void CPropSheet::SendCustomerSoftphoneName() {
    if (m_hCustomerWnd == 0) return;
    // The name shown in the General page's list goes first; the stored softphone type is asked
    // only when that is empty.
    std::string name = m_ConfigPage.SoftphoneListText();
    if (name.empty()) name = GetSoftphoneName();
    uint8_t record[kCustomerSoftphoneNameSize] = {};
    // At most 31 bytes go into the zeroed record, so a name of 35 characters is cut and still ends
    // with a zero.
    std::memcpy(record, name.c_str(), std::min<size_t>(name.size(), 31));
    COPYDATASTRUCT cds{CustomerSoftphoneName, sizeof record, record};
    SendToProgram(m_hCustomerWnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
}

// One customer window is kept at a time: a new registration replaces the last, and gets the
// softphone name at once. A handle of 0 leaves none registered.
LRESULT CPropSheet::OnCustomerMessage(WPARAM wparam, LPARAM lparam) {
    if (lparam == CustomerRegister) {
        m_hCustomerWnd = static_cast<HWND>(wparam);
        if (m_hCustomerWnd != 0) SendCustomerSoftphoneName();
    } else if (lparam == CustomerUnregister) {
        m_hCustomerWnd = 0;
    }
    return 0;
}

// ---- messages -------------------------------------------------------------------

LRESULT CPropSheet::OnChannelMessage(WPARAM wparam, LPARAM lparam) {
    MonitorLogMessage("m_WM_APP_MESSAGE_CHANNEL>>>");
    switch (lparam) {
        case AgentNotifyAlive:
            MonitorLogMessage("Message From Agent -- Is alive");
            // Kept so that later notices go straight to the agent and not to every window.
            m_hAgentWnd = static_cast<HWND>(wparam);
            SendToProgram(m_hAgentWnd != 0 ? m_hAgentWnd : HWND_BROADCAST, m_ChannelMessage, m_hWnd,
                          MonitorNotifyAlive);
            break;
        case AgentNotifyClosing:
            MonitorLogMessage("Message From Agent -- Closing");
            StartAgent();
            [[fallthrough]];
        case MonitorNotifyReload:
            StopAgent();
            StartAgent();
            mirel::desktop::SleepAnswering(1'000'000'000);  // the window answers meanwhile
            break;
        case MonitorNotifyBringToFront: {
            RECT place{};
            GetWindowRect(m_hWnd, &place);
            const int width = place.right - place.left;
            const int height = place.bottom - place.top;
            SetWindowPos(m_hWnd, HWND_TOPMOST, place.left, place.top, width, height,
                         SWP_SHOWWINDOW);
            SetWindowPos(m_hWnd, HWND_TOP, place.left, place.top, width, height, SWP_SHOWWINDOW);
            SetFocus(m_hWnd);
            break;
        }
        default:
            break;
    }
    return DefWindowProcA(m_hWnd, m_ChannelMessage, wparam, lparam);
}

LRESULT CPropSheet::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kDriverEventMessage) {
        DrainDriverEvents();
        return 0;
    }
    if (message == kMonitorDialogClosed) {
        // A dialog closed by its user is deleted here, after its window has gone. The handle check
        // spares a dialog opened since, whose window still exists.
        if (wparam == kClosedCustomerDialog && m_pCustomerDlg != nullptr &&
            m_pCustomerDlg->GetSafeHwnd() == 0) {
            delete m_pCustomerDlg;
            m_pCustomerDlg = nullptr;
        }
        if (wparam == kClosedQuillDialog && m_pQuillDlg != nullptr &&
            m_pQuillDlg->GetSafeHwnd() == 0) {
            delete m_pQuillDlg;
            m_pQuillDlg = nullptr;
        }
        return 0;
    }
    // Both registered ids are 0 until OnInitDialog has run; without the test for 0, a WM_NULL
    // would be taken for one of them.
    if (m_ChannelMessage != 0 && message == m_ChannelMessage) {
        return OnChannelMessage(wparam, lparam);
    }
    if (m_EventMessage != 0 && message == m_EventMessage) return OnCustomerMessage(wparam, lparam);
    switch (message) {
        case WM_WINDOWPOSCHANGING:
            // Strips the show flag from every placement while the configuration is meant to be
            // hidden, including the one made for MonitorNotifyBringToFront.
            if (!m_bVisible) reinterpret_cast<WINDOWPOS*>(lparam)->flags &= ~SWP_SHOWWINDOW;
            return 0;
        case WM_TIMER:
            OnTimer(wparam);
            return 0;
        case WM_PAINT:
            OnPaint();
            return 0;
        case WM_QUERYDRAGICON:
            return static_cast<LRESULT>(m_hIcon);
        case WM_SYSCOMMAND:
            // Windows uses the low four bits of the command itself, so they are masked off: 0xF063
            // becomes 0xF060, which is SC_CLOSE. Closing the window only hides the configuration,
            // and the monitor stays in the tray.
            if ((wparam & 0xFFF0) == SC_CLOSE) {
                HideConfiguration();
                return 0;
            }
            if ((wparam & 0xFFF0) == SC_CONTEXTHELP) {
                m_ConfigPage.OnHelpMode();
                return 0;
            }
            break;
        default:
            break;
    }
    return PropertySheet::WindowProc(message, wparam, lparam);
}
