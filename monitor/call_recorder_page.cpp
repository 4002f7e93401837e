/*
 * Edits the recording settings held by the sheet's device and steers the recorder behind the
 * agent's window. UpdateSettings fills the members without needing a window; OnInitDialog shows
 * them, and OnReset reads the folder and the free space from the device again. OnApply checks the
 * free-space entry, then stores the values and tells the agent. Start, stop and the state query go
 * out through SendToAgent, while state changes come back in WindowProc. The sheet has to be set
 * before the dialog is built, because OnInitDialog reads from it.
 */
#include "monitor/call_recorder_page.h"

#include <cstdlib>

#include "common/file_utils.h"
#include "common/program_send.h"
#include "monitor/dialog_helpers.h"
#include "monitor/monitor_log.h"
#include "monitor/monitor_resources.h"
#include "monitor/prop_sheet.h"
#include "platform/desktop/shell.h"
#include "platform/win32/file_system.h"
#include "protocol/recorder_interface.h"

namespace {

constexpr int kFolder = 2155;
constexpr int kBrowse = 2151;
constexpr int kOpen = 2152;
constexpr int kAll = 2179;
constexpr int kPassThrough = 2159;
constexpr int kStart = 2153;
constexpr int kStop = 2154;
constexpr HICON kStartIcon = 215;
constexpr HICON kStopIcon = 216;
constexpr int kFreeSpace = 2217;
constexpr int kFreeSpaceLabel = 2220;
constexpr const char* kDocuments = "C:\\My Documents";

}  // namespace

// A missing path and a plain file both give false; write access is not tested.
bool IsUsableFolder(const std::string& folder) {
    if (folder.empty()) return false;
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// CreateDirectoryA makes one level only, so the parent comes first. The results of both calls are
// not looked at: the last check decides.
std::string ChooseDefaultDirectory() {
    std::string folder = kDocuments;
    if (!IsUsableFolder(folder)) CreateDirectoryA(folder.c_str(), nullptr);
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    folder += "Recordings";
    if (!IsUsableFolder(folder)) CreateDirectoryA(folder.c_str(), nullptr);
    return IsUsableFolder(folder) ? folder : "";
}

CallRecorderPage::CallRecorderPage() : CMonitorPage(IDD_CALL_RECORDER_PAGE) {
    // Every program that registers the same text gets the same number, so both ends need no fixed
    // message constant.
    m_RecorderMessage = RegisterWindowMessageA(kRecorderInterfaceMessage);
}

void CallRecorderPage::SetSheet(CPropSheet* sheet) {
    m_pSheet = sheet;
    if (sheet != nullptr) m_bHotKeyTips = sheet->Device()->GetDisplayRecorderHotKeyTips();
}

// Touches members only, so it can run before the page has a window. m_Folder may still be empty
// afterwards, when the default cannot be made; OnInitDialog then tries once more.
void CallRecorderPage::UpdateSettings(CPropSheet* sheet) {
    m_pSheet = sheet;
    if (sheet == nullptr) return;
    CMirelDevice* device = sheet->Device();
    m_bHotKeyTips = device->GetDisplayRecorderHotKeyTips();
    m_Folder = device->GetDirectory();
    if (m_Folder.empty()) {
        MonitorLogMessage("Failed to read settings !");
        m_Folder = ChooseDefaultDirectory();
    } else if (!IsUsableFolder(m_Folder)) {
        m_Folder = ChooseDefaultDirectory();
    }
    MonitorLogMessage("UpdateSettings>>> szRecordingDirectory - %s", m_Folder.c_str());
    m_AutomationMode = device->GetAutomationMode();
    MonitorLogMessage("UpdateSettings>>> eRAM - %d", static_cast<int>(m_AutomationMode));
}

// An agent that is stopped (a debugger, SIGSTOP) does not hold up the
// configuration: not answered in time, the message still reaches the agent
// when it goes on; its answer is dropped, and the next one is not waited for
// while the agent still owes it.
LRESULT CallRecorderPage::SendToAgent(WPARAM code) {
    // Looked up by title on each call, so an agent restarted since is found. With no agent the
    // result is 0, which a caller cannot tell from an answer of 0.
    HWND agent = FindWindowA(nullptr, "MirelAgent");
    if (agent == 0) return 0;
    return SendToProgram(agent, m_RecorderMessage, code, static_cast<LPARAM>(m_hWnd));
}

BOOL CallRecorderPage::OnInitDialog() {
    const bool off = DoNotTranslate();
    const std::pair<uint32_t, int> texts[] = {
        {93, 2160},  {94, kOpen}, {95, 2161},  {98, kAll},  {99, kPassThrough},
        {100, 2162}, {102, 2163}, {103, 2164}, {104, 2165}, {153, kFreeSpaceLabel}};
    for (const auto& [text, item] : texts) TranslateItem(*this, off, text, item);
    SetDlgItemText(2166, "#7");
    SetDlgItemText(2167, "#8");
    for (int id = 2163; id <= 2167; ++id) ShowItem(*this, id, m_bHotKeyTips);
    ShowItem(*this, 194, m_pSheet->ShowLogoBmp());
    SetDlgItemText(2007, !m_pSheet->ProductName().empty() && m_pSheet->ShowLogoText()
                             ? m_pSheet->ProductName().c_str()
                             : "");
    if (m_Folder.empty()) m_Folder = ChooseDefaultDirectory();
    SetDlgItemText(kFolder, m_Folder.c_str());
    CheckDlgButton(kAll, m_AutomationMode == 1 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(kPassThrough, BST_CHECKED);
    SetFocus(GetDlgItem(kBrowse));
    // With no agent window both buttons stay as the dialog made them. An answer of 0 counts as not
    // recording.
    if (FindWindowA(nullptr, "MirelAgent") != 0) {
        const bool recording = SendToAgent(SESSION_RECORDER_QUERY_STATE) != 0;
        EnableItem(*this, kStart, !recording);
        EnableItem(*this, kStop, recording);
    }
    SendDlgItemMessage(kStart, BM_SETIMAGE, IMAGE_ICON, kStartIcon);
    SendDlgItemMessage(kStop, BM_SETIMAGE, IMAGE_ICON, kStopIcon);
    // Set before the two calls below, which return at once while it is false.
    m_bInitialized = true;
    OnReset();
    UpdateControls();
    return TRUE;
}

void CallRecorderPage::OnReset() {
    if (!m_bInitialized || m_hWnd == 0) return;
    CMirelDevice* device = m_pSheet->Device();
    SendDlgItemMessage(kFreeSpace, EM_LIMITTEXT, 4, 0);
    const DWORD bytes = device->GetDontStartDiskSpaceThreshold();
    // The device keeps bytes and the field shows whole megabytes: 209715200 >> 20 gives 200. The
    // 0xFFFFFFFF that OnApply stores for 4096 is shown as 4095.
    SetDlgItemText(kFreeSpace, std::to_string(bytes >> 20).c_str());
    std::string folder = device->GetDirectory();
    if (folder.empty()) MonitorLogMessage("Failed to read settings !");
    if (!IsUsableFolder(folder)) folder = ChooseDefaultDirectory();
    m_Folder = folder;
    SetDlgItemText(kFolder, folder.c_str());
    // Comes after the texts are set: a change of the free-space field raises EN_CHANGE, which
    // OnCommand turns into a modified page.
    SetModified(false);
    UpdateControls();
}

// *mb is written only when the entry is valid.
const char* CallRecorderPage::CheckFreeSpace(const std::string& text, DWORD* mb) {
    if (text.empty()) return "Empty number not allowed !";
    for (char c : text) {
        if (c < '0' || c > '9') return "Only digits allowed !";
    }
    // A longer number could overflow, so more than 9 digits become 99999, which the limit below
    // refuses. Leading zeros count: 0000000005 is refused too.
    const unsigned long value = text.size() > 9 ? 99999 : std::strtoul(text.c_str(), nullptr, 10);
    if (value > 4096) return "Limit exceeds available disk space. Please select lower value !";
    *mb = static_cast<DWORD>(value);
    return nullptr;
}

bool CallRecorderPage::ValidateFreeSpace(const std::string& text, DWORD* mb) {
    const char* problem = CheckFreeSpace(text, mb);
    if (problem == nullptr) return true;
    m_pSheet->ActivatePage(this);
    // 24 stays for the empty entry, 'O' picks the digits text and 'L' the limit text, so a
    // reworded message in CheckFreeSpace has to keep its first letter.
    uint32_t id = 24;
    if (problem[0] == 'O') id = 25;
    if (problem[0] == 'L') id = 155;
    // The English text without its own " !", which the box adds.
    std::string english = problem;
    ShowValueError(m_hWnd, DoNotTranslate(), id, english.c_str(), " !", MB_ICONERROR);
    return false;
}

// A page whose window was never built has nothing to store and reports success. A refused entry
// returns FALSE before anything is written.
BOOL CallRecorderPage::OnApply() {
    if (!m_bInitialized || m_hWnd == 0) return TRUE;
    DWORD mb = 0;
    if (!ValidateFreeSpace(GetDlgItemText(kFreeSpace).substr(0, 128), &mb)) {
        SetFocus(GetDlgItem(kFreeSpace));
        return FALSE;
    }
    // 4096 MB does not fit 32 bits: it is stored as the largest value.
    const DWORD bytes = mb >= 4096 ? 0xFFFFFFFFu : mb << 20;
    CMirelDevice* device = m_pSheet->Device();
    device->SetDontStartDiskSpaceThreshold(bytes);
    device->SetStopDiskSpaceThreshold(bytes);
    SetModified(false);
    SaveSettings();
    SendToAgent(SESSION_RECORDER_SETTINGS_UPDATE_MESSAGE);
    SaveSettings();  // the base apply runs OnOK, which saves again
    return TRUE;
}

// A folder that cannot be entered is left out, and the device keeps its former one; the automation
// mode is stored either way.
void CallRecorderPage::SaveSettings() {
    const std::string folder = GetDlgItemText(kFolder);
    CMirelDevice* device = m_pSheet->Device();
    if (IsUsableFolder(folder)) device->SetDirectory(folder.c_str());
    m_AutomationMode = IsDlgButtonChecked(kAll) == BST_CHECKED ? 1 : 0;
    device->SetAutomationMode(m_AutomationMode);
}

void CallRecorderPage::SetLocked(bool locked) {
    m_bLocked = locked;
    m_bCallActive = locked;
    UpdateControls();
}

void CallRecorderPage::UpdateControls() {
    if (!m_bInitialized || m_hWnd == 0) return;
    // Start and Stop are not in this list: they follow the recorder's state, so the lock does not
    // keep the user from ending a recording.
    for (int id : {kAll, kOpen, kBrowse, kPassThrough, kFreeSpace, kFreeSpaceLabel}) {
        EnableItem(*this, id, !m_bLocked);
    }
}

std::string CallRecorderPage::UsableFolder() {
    std::string folder = GetDlgItemText(kFolder);
    if (!IsUsableFolder(folder)) {
        folder = ChooseDefaultDirectory();
        SetDlgItemText(kFolder, folder.c_str());
        // Marks the replacement as a change, so that it can be applied. It may be empty, when the
        // default folder cannot be made either.
        SetModified(true);
    }
    return folder;
}

BOOL CallRecorderPage::OnCommand(WORD id, WORD code, HWND control) {
    if (code == EN_CHANGE && id == kFreeSpace) {
        SetModified(true);
        return TRUE;
    }
    if (code != BN_CLICKED) return PropertyPage::OnCommand(id, code, control);
    switch (id) {
        case kBrowse: {
            const std::string folder = UsableFolder();
            char chosen[MAX_PATH] = "";
            if (BrowseForFolder(chosen, folder.c_str(), "", TRUE, "", m_hWnd)) {
                SetDlgItemText(kFolder, chosen);
                SetModified(true);
            }
            return TRUE;
        }
        case kOpen: {
            const std::string folder = UsableFolder();
            ShellExecuteA(m_hWnd, "explore", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
            return TRUE;
        }
        case kStart:
            // Called for its effect on the page; the returned folder is not needed. The buttons
            // are not switched here but when state 1 reaches WindowProc, whereas Stop below
            // switches them at once.
            UsableFolder();
            SendToAgent(SESSION_RECORDER_MESSAGE_START);
            return TRUE;
        case kStop:
            SendToAgent(SESSION_RECORDER_MESSAGE_STOP);
            EnableItem(*this, kStop, false);
            EnableItem(*this, kStart, true);
            return TRUE;
        case kAll:
            m_AutomationMode = IsDlgButtonChecked(kAll) == BST_CHECKED ? 1 : 0;
            SetModified(true);
            return TRUE;
        case kPassThrough:
            SetModified(true);
            return TRUE;
        default:
            return PropertyPage::OnCommand(id, code, control);
    }
}

// The message number is known only at run time, hence the comparison with a member. State 1
// enables Stop and state 2 enables Start; other values change no button but still return 1.
LRESULT CallRecorderPage::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == m_RecorderMessage && wparam == SESSION_RECORDER_STATE_CHANGED) {
        if (lparam == 1) {
            EnableItem(*this, kStart, false);
            EnableItem(*this, kStop, true);
        } else if (lparam == 2) {
            EnableItem(*this, kStop, false);
            EnableItem(*this, kStart, true);
        }
        return 1;
    }
    return CMonitorPage::WindowProc(message, wparam, lparam);
}
