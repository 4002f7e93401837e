/*
 * Moves an adapter's general settings between a property page's controls and the sheet's device
 * object, and runs a modal dialog for the ring generator. OnReset loads the device values into the
 * controls, OnCommand marks the page modified or reverts a clashing key sequence, and OnApply
 * writes the controls back and commits them. Restore Defaults and the ring dialog write to the
 * device at once, without waiting for OnApply. OnReset works only after OnInitDialog has set
 * m_bInitialized, and the sequences it keeps in members are what a rejected choice falls back to.
 */
#include "monitor/config_page.h"

#include <cstring>
#include <iterator>

#include "common/language_table.h"
#include "common/registry.h"
#include "common/softphone_type.h"
#include "monitor/dialog_helpers.h"
#include "monitor/monitor_log.h"
#include "monitor/monitor_resources.h"
#include "monitor/prop_sheet.h"

namespace {

constexpr int kSendKey = 143;
constexpr int kSwitch = 146;
constexpr int kDefaultMode = 147;
constexpr int kHold = 149;
constexpr int kConference = 150;
constexpr int kSoftphone = 203;
constexpr int kRestore = 198;
constexpr int kAdvanced = 2025;
constexpr int kAgentUi = 192;
constexpr int kHelpButton = 2113;
constexpr int kTranslation = 2024;
constexpr HICON kHelpIcon = 208;
constexpr int kSlider = 2202;
constexpr int kTest = 2207;
constexpr int kRingDefaults = 2208;

// A text of up to 127 characters comes back unchanged, an empty one included, since position 0 is
// valid for substr even then. A text of 200 characters keeps its first 127.
std::string Cut127(const std::string& text) {
    return text.substr(0, 127);
}

}  // namespace

CMonitorPage::CMonitorPage(int dialog_id)
    : PropertyPage(MonitorDialog(dialog_id).tmpl), m_DialogId(dialog_id) {}

// A page without a sheet answers false, so translation counts as on until there is a sheet to ask.
bool CMonitorPage::DoNotTranslate() const {
    return m_pSheet != nullptr && m_pSheet->DoNotTranslate();
}

// WM_HELP carries a HELPINFO pointer in lparam. It is answered here and does not reach
// PropertyPage; every other message does.
LRESULT CMonitorPage::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_HELP) return OnHelpRequest(m_hWnd, reinterpret_cast<const HELPINFO*>(lparam));
    return PropertyPage::WindowProc(message, wparam, lparam);
}

// ---- the ring dialog ---------------------------------------------------------------

CRingSettingsDlg::CRingSettingsDlg() : Dialog(MonitorDialog(IDD_RING_SETTINGS).tmpl) {}

// The sheet must be stored before DoModal, because OnInitDialog runs inside that call and reads
// the device, title and translation state from it. The same object can be run again: OnInitDialog
// reloads the saved values and clears the test flag.
intptr_t CRingSettingsDlg::DoModalFor(CPropSheet* sheet) {
    m_pSheet = sheet;
    return DoModal(sheet != nullptr ? sheet->GetSafeHwnd() : 0);
}

BOOL CRingSettingsDlg::OnInitDialog() {
    const bool off = m_pSheet == nullptr || m_pSheet->DoNotTranslate();
    TranslateItem(*this, off, 145, 2201);
    TranslateItem(*this, off, 144, kTest);
    TranslateItem(*this, off, 6, kRingDefaults);
    TranslateItem(*this, off, 31, IDOK);
    TranslateItem(*this, off, 30, IDCANCEL);
    CMirelDevice* device = m_pSheet->Device();
    SetWindowTextA(m_hWnd, Cut127(m_pSheet->SheetTitle()).c_str());
    // TBM_SETRANGE takes both ends in one value, the minimum in the low word and the maximum in
    // the high word: 15 and 50 give 50 * 65536 + 15 = 3276815.
    SendDlgItemMessage(kSlider, TBM_SETRANGE, TRUE, static_cast<LPARAM>(MAKEWPARAM(15, 50)));
    m_bTesting = false;
    m_DefaultFrequency = 25;
    // The lowest position, 15, doubles as the choice of ringing by SLIC. It is selected here when
    // that flag is set, and the test and OK turn position 15 back into by_slic = 1.
    if (device->GetRingGenBySLIC()) {
        m_SavedFrequency = 25;
        SendDlgItemMessage(kSlider, TBM_SETPOS, TRUE, 15);
    } else {
        m_SavedFrequency = device->GetRingGenFreq();
        MonitorLogMessage("Query HKEY_VIP_CONFIG_GENERAL_RING_GEN_FREQ Freq=%d \n",
                          static_cast<int>(m_SavedFrequency));
        // A stored 0 counts as no frequency and becomes 25, a value inside the slider's range.
        if (m_SavedFrequency == 0) m_SavedFrequency = 25;
        SendDlgItemMessage(kSlider, TBM_SETPOS, TRUE, static_cast<LPARAM>(m_SavedFrequency));
    }
    m_SavedBySlic = device->GetRingGenBySLIC() ? 1 : 0;
    return TRUE;
}

// Frequency and flag go together and are committed at once, so even a test run changes the device
// settings. Callers undo a trial by passing m_SavedFrequency and m_SavedBySlic.
void CRingSettingsDlg::Apply(DWORD frequency, DWORD by_slic) {
    CMirelDevice* device = m_pSheet->Device();
    device->SetRingGenFreq(frequency);
    device->SetRingGenBySLIC(by_slic);
    device->CommitSettings();
}

// Returns at once when no test runs, so OK and Cancel can call it without checking. It leaves the
// settings alone; the caller applies the values to keep.
void CRingSettingsDlg::StopTest() {
    if (!m_bTesting) return;
    m_pSheet->Device()->StopRingTest();
    m_bTesting = false;
    CheckDlgButton(kTest, BST_UNCHECKED);
}

BOOL CRingSettingsDlg::OnCommand(WORD id, WORD code, HWND control) {
    if (code != BN_CLICKED) return Dialog::OnCommand(id, code, control);
    const DWORD position = static_cast<DWORD>(SendDlgItemMessage(kSlider, TBM_GETPOS, 0, 0));
    switch (id) {
        case kTest:
            m_bTesting = !m_bTesting;
            if (m_bTesting) {
                // The slider's choice is written before the test starts: position 30 gives
                // frequency 30 without the flag, position 15 sets the flag.
                Apply(position, position == 15 ? 1 : 0);
                m_pSheet->Device()->StartRingTest();
            } else {
                // Ending the test puts back the values read when the dialog opened. The slider
                // keeps its position, so OK can still store the tested choice.
                Apply(m_SavedFrequency, m_SavedBySlic);
                m_pSheet->Device()->StopRingTest();
            }
            CheckDlgButton(kTest, m_bTesting ? BST_CHECKED : BST_UNCHECKED);
            // Locking these controls keeps the slider at the position under test and leaves the
            // test button as the way to end it, which restores the saved values.
            for (int item :
                 {kSlider, static_cast<int>(IDOK), static_cast<int>(IDCANCEL), kRingDefaults}) {
                EnableItem(*this, item, !m_bTesting);
            }
            return TRUE;
        case IDOK:
            Apply(position, position == 15 ? 1 : 0);
            StopTest();
            EndDialog(IDOK);
            return TRUE;
        case IDCANCEL:
            Apply(m_SavedFrequency, m_SavedBySlic);
            StopTest();
            EndDialog(IDCANCEL);
            return TRUE;
        case kRingDefaults:
            // Moves the slider only; the device sees the default when OK or a test applies it.
            SendDlgItemMessage(kSlider, TBM_SETPOS, TRUE, static_cast<LPARAM>(m_DefaultFrequency));
            return TRUE;
        default:
            return Dialog::OnCommand(id, code, control);
    }
}

// ---- the General page ----------------------------------------------------------------

CConfigPage::CConfigPage()
    : CMonitorPage(IDD_CONFIG_PAGE), m_HelpCursor(LoadCursorA(nullptr, IDC_HELP_CURSOR)) {}

// The order matters: m_bInitialized must be set before OnReset, which otherwise returns without
// loading anything. SetCallActive comes last to replay a call state that arrived before the window
// existed.
BOOL CConfigPage::OnInitDialog() {
    FillResourceLists(*this, IDD_CONFIG_PAGE);
    m_bInitialized = true;
    m_bTranslationButtonShown = false;
    ShowItem(*this, kAgentUi, false);
    SendDlgItemMessage(kHelpButton, BM_SETIMAGE, IMAGE_ICON, kHelpIcon);
    CreateToolTips();
    OnReset();
    SetCallActive(m_bCallActive);
    return TRUE;
}

void CConfigPage::OnReset() {
    // The sheet may reset a page that has not been opened yet; there are no controls to fill then.
    if (!m_bInitialized || m_hWnd == 0) return;
    CMirelDevice* device = m_pSheet->Device();
    device->GetSoftPhoneTypeMask(m_SoftPhoneType);
    CSoftPhoneTypeMask mask(m_SoftPhoneType);
    // An invalid mask keeps the earlier selection, which is 11 on a fresh page.
    if (mask.IsValid()) m_SelectedSoftphone = mask.GetSelected();
    Control* list = Item(kSoftphone);
    // Filled only while empty, so a repeated reset does not add the supported softphones a second
    // time.
    if (list->items.empty()) {
        for (DWORD i = 0; i < kSoftphoneNameCount; ++i) {
            if (mask.IsSupported(i)) {
                MonitorLogMessage("Softphone suported: %d", static_cast<int>(i));
                SendDlgItemMessage(kSoftphone, CB_ADDSTRING, 0,
                                   reinterpret_cast<LPARAM>(SoftphoneName(i)));
            }
        }
    }
    if (!list->items.empty()) {
        MonitorLogMessage("Default Softphone: %d", static_cast<int>(m_SelectedSoftphone));
        ComboSelectPrefix(*this, kSoftphone, SoftphoneName(m_SelectedSoftphone));
    }
    const std::string send_key = Cut127(device->GetSendKey());
    // These three members outlive the call because the change handlers need them: when a new hold
    // or conference choice clashes, its combo box returns to the text loaded here.
    m_VoipSwitchSequence = Cut127(device->GetVoipSwitchSequence());
    m_HoldKeySequence = Cut127(device->GetHoldKeySequence());
    m_ConferenceKeySequence = Cut127(device->GetConferenceKeySequence());
    ComboSelectPrefix(*this, kSendKey, send_key);
    ComboSelectPrefix(*this, kSwitch, m_VoipSwitchSequence);
    ComboSelectPrefix(*this, kHold, m_HoldKeySequence);
    ComboSelectPrefix(*this, kConference, m_ConferenceKeySequence);
    ShowItem(*this, kAdvanced, device->GetRingGenButtonEnable());
    ComboSelect(*this, kDefaultMode, device->GetVoipModeIsDefault() ? 1 : 0);
    CheckDlgButton(kAgentUi, device->GetEnable() ? BST_CHECKED : BST_UNCHECKED);
    const bool off = DoNotTranslate();
    if (!off) {
        // Low-cost adapters use labels 2027 and 2026, the others 2023; ArrangeControls shows and
        // hides the same sets.
        if (m_pSheet->LowCost() != 0) {
            TranslateItem(*this, off, 147, 2027);
            TranslateItem(*this, off, 148, 2026);
        } else {
            TranslateItem(*this, off, 1, 2023);
        }
        TranslateItem(*this, off, 2, 1998);
        TranslateItem(*this, off, 3, 1999);
        TranslateItem(*this, off, 4, 2000);
        TranslateItem(*this, off, 6, kRestore);
        TranslateItem(*this, off, 85, 2088);
        TranslateItem(*this, off, 143, kAdvanced);
    }
    // The button names what a press will do, not the current state: with translation off it offers
    // to enable it.
    SetDlgItemText(kTranslation, off ? "Enable Translation" : "Disable Translation");
    ShowItem(*this, 194, m_pSheet->ShowLogoBmp());
    SetDlgItemText(2007, !m_pSheet->ProductName().empty() && m_pSheet->ShowLogoText()
                             ? m_pSheet->ProductName().c_str()
                             : "");
    ArrangeControls();
    // Comes after the controls are loaded, when they match the device again and nothing is left to
    // apply.
    SetModified(false);
}

// Low-cost adapters get the default mode list in place of the hold sequence. This must run after
// OnReset has filled the softphone list, because its length decides whether the list shows: one
// entry offers no choice and stays hidden, two or more are shown.
void CConfigPage::ArrangeControls() {
    const bool low_cost = m_pSheet->LowCost() != 0;
    for (int id : {kDefaultMode, 2026, 2027}) ShowItem(*this, id, low_cost);
    for (int id : {kHold, 1999, 2023}) ShowItem(*this, id, !low_cost);
    ShowItem(*this, kConference, true);
    ShowItem(*this, 2000, true);
    const bool several = Item(kSoftphone)->items.size() >= 2;
    ShowItem(*this, kSoftphone, several);
    ShowItem(*this, 2088, several);
}

std::string CConfigPage::SoftphoneListText() {
    if (m_hWnd == 0) return "";
    return ComboSelectedText(*this, kSoftphone);
}

// The state is stored even without a window, so that OnInitDialog can apply it later. During a
// call the listed setting controls are disabled.
void CConfigPage::SetCallActive(bool active) {
    m_bCallActive = active;
    if (m_hWnd == 0) return;
    for (int id :
         {kDefaultMode, kSwitch, kSendKey, kHold, kConference, kSoftphone, kRestore, kAdvanced}) {
        EnableItem(*this, id, !active);
    }
}

// A page whose window was never created has nothing to store and reports success, so it does not
// hold up the sheet.
BOOL CConfigPage::OnApply() {
    if (m_hWnd == 0) return TRUE;
    MonitorLogMessage("CConfigPage::OnApply()\n");
    CMirelDevice* device = m_pSheet->Device();
    const std::string softphone = ComboSelectedText(*this, kSoftphone);
    // With no softphone selected the stored type stays as it is.
    if (!softphone.empty()) {
        const DWORD index = SoftphoneIndexOf(softphone.c_str());
        CSoftPhoneTypeMask mask(m_SoftPhoneType);
        mask.Select(index);
        device->SetSoftPhoneType(m_SoftPhoneType);
        // The agent is restarted only for a real change of softphone; applying the same one again
        // leaves it running.
        if (index != m_SelectedSoftphone) {
            m_SelectedSoftphone = index;
            m_pSheet->RestartAgentForAnotherSoftphone();
        }
    }
    // The list position decides, not the text: entry 0 stores "*", any other result stores "#".
    device->SetSendKey(ComboSelection(*this, kSendKey) == 0 ? "*" : "#");
    device->SetVoipSwitchSequence(Cut127(ComboSelectedText(*this, kSwitch)).c_str());
    device->SetHoldKeySequence(Cut127(ComboSelectedText(*this, kHold)).c_str());
    device->SetConferenceKeySequence(Cut127(ComboSelectedText(*this, kConference)).c_str());
    device->SetVoipModeIsDefault(ComboSelection(*this, kDefaultMode) == 1 ? 1 : 0);
    device->CommitSettings();
    // The agent reads SendKey too: tell it, as Restore Defaults does.
    device->NotifySettingsChanged();
    SetModified(false);
    return TRUE;
}

// Each default is set in its combo box and on the device side by side, so the two stay in step:
// "*" to send, "##" to switch, "#1" to hold, "#2" for conference. Softphone and default mode are
// not touched.
void CConfigPage::OnButtonRestoreGeneralDefaults() {
    MonitorLogMessage("CConfigPage::OnButtonRestoreGeneralDefaults()\n");
    SetModified(true);
    CMirelDevice* device = m_pSheet->Device();
    ComboSelectPrefix(*this, kSendKey, "*");
    device->SetSendKey("*");
    ComboSelectPrefix(*this, kSwitch, "##");
    device->SetVoipSwitchSequence("##");
    ComboSelectPrefix(*this, kHold, "#1");
    device->SetHoldKeySequence("#1");
    ComboSelectPrefix(*this, kConference, "#2");
    device->SetConferenceKeySequence("#2");
    device->NotifySettingsChanged();
    device->CommitSettings();
}

void CConfigPage::ShowSequenceConflict() {
    ShowValueError(m_hWnd, DoNotTranslate(), 28, "Sequence already in use", "", MB_ICONERROR);
}

// Hold and conference must differ. If conference is "#2" and the user picks "#2" for hold as well,
// the message appears and hold returns to the sequence loaded by the last OnReset; the page is not
// marked modified.
void CConfigPage::OnCallWaitingChanged() {
    if (ComboSelectedText(*this, kHold) != ComboSelectedText(*this, kConference)) {
        SetModified(true);
        return;
    }
    ShowSequenceConflict();
    ComboSelectPrefix(*this, kHold, m_HoldKeySequence);
}

// The same check from the other side: here the conference list gives way and hold keeps its
// choice.
void CConfigPage::OnConferenceChanged() {
    if (ComboSelectedText(*this, kConference) != ComboSelectedText(*this, kHold)) {
        SetModified(true);
        return;
    }
    ShowSequenceConflict();
    ComboSelectPrefix(*this, kConference, m_ConferenceKeySequence);
}

void CConfigPage::CreateToolTips() {
    // Each row holds a label, its translation text and the English wording. Labels 2023 and 2027
    // share a text because ArrangeControls shows just one of them, depending on the adapter.
    static const HelpTip kLabels[] = {
        {2023, 14, "Press these keys to get VoIP dial tone"},
        {2027, 14, "Press these keys to get VoIP dial tone"},
        {1999, 13, "Press these keys during a call to switch between a VoIP and regular call"},
        {2026, 16, "Choose the device default mode on off-hook: PSTN or VoIP"},
        {1998, 15,
         "Press this key following the phone number (or speed dial number) when making a VoIP "
         "call"},
        {2000, 36, "Press these keys during a call to conference a VoIP and regular calls"},
        {2088, 84, "Select the soft phone client you wish to work with"},
    };
    CreateHelpToolTips(&m_ToolTip, *this, kLabels, std::size(kLabels), !DoNotTranslate());
}

BOOL CConfigPage::PreTranslateMessage(MSG* msg) {
    if (m_bHelpFlag && msg->message == WM_MOUSEMOVE) {
        m_ToolTip.RelayEvent(msg);
        for (int label : {2023, 1998, 1999, 2000, 2088}) {
            const HWND window = GetDlgItem(label);
            RECT place;
            // A hidden label still has a rectangle, hence the visibility test. GetWindowRect and
            // msg->pt both use screen coordinates, so they compare without conversion.
            if (IsWindowVisible(window) && GetWindowRect(window, &place) &&
                PtInRect(&place, msg->pt)) {
                SetCursor(m_HelpCursor);
            }
        }
    }
    return CMonitorPage::PreTranslateMessage(msg);
}

// Flips the mode that PreTranslateMessage tests. The button's check mark is set from the flag, so
// both agree after each press.
void CConfigPage::OnHelpMode() {
    m_bHelpFlag = !m_bHelpFlag;
    CheckDlgButton(kHelpButton, m_bHelpFlag ? BST_CHECKED : BST_UNCHECKED);
    if (m_bHelpFlag) ShowHelpModeBox(m_hWnd, !DoNotTranslate());
}

void CConfigPage::ToggleTranslationButton() {
    m_bTranslationButtonShown = !m_bTranslationButtonShown;
    ShowItem(*this, kTranslation, m_bTranslationButtonShown);
}

void CConfigPage::OnToggleTranslation() {
    const bool off = DoNotTranslate();
    const char* question = off ? "Are you sure you want do enable the translation?"
                               : "Are you sure you want do disable the translation?";
    if (MessageBoxA(m_hWnd, question, "", MB_YESNO) != IDYES) return;
    // Sheet and registry receive the same new value: when translation is off, the sheet gets false
    // and the registry 0.
    m_pSheet->SetDoNotTranslate(!off);
    CRegistry key(HKEY_LOCAL_MACHINE, kFirstAdapterSoftwareKey);
    // The restart hint depends on the write, which fails without write access to
    // HKEY_LOCAL_MACHINE. Texts already on screen are not reloaded here.
    if (key.WriteDword("DoNotTranslate", off ? 0 : 1)) {
        MessageBoxA(m_hWnd, "Please exit and run the application again.", "", MB_OK);
    }
}

BOOL CConfigPage::OnCommand(WORD id, WORD code, HWND control) {
    if (code == CBN_SELCHANGE && id != kRestore) {
        switch (id) {
            case kSendKey:
            case kSwitch:
            case kDefaultMode:
            case kSoftphone:
                SetModified(true);
                return TRUE;
            // Hold and conference do not mark the page modified directly; their handlers do so
            // once the two sequences differ.
            case kHold:
                OnCallWaitingChanged();
                return TRUE;
            case kConference:
                OnConferenceChanged();
                return TRUE;
            default:
                break;
        }
    }
    if (code == BN_CLICKED) {
        switch (id) {
            case kAgentUi:
                MonitorLogMessage("CConfigPage::OnCheckAgentUi()\n");
                MonitorLogMessage("%d", static_cast<int>(IsDlgButtonChecked(kAgentUi)));
                SetModified(true);
                return TRUE;
            case kRestore:
                OnButtonRestoreGeneralDefaults();
                return TRUE;
            case kAdvanced:
                m_RingDlg.DoModalFor(m_pSheet);
                return TRUE;
            case kTranslation:
                OnToggleTranslation();
                return TRUE;
            case kHelpButton:
                OnHelpMode();
                return TRUE;
            default:
                break;
        }
    }
    return PropertyPage::OnCommand(id, code, control);
}
