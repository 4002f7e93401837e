/*
 * Edits an adapter's settings directly in its registry class key, in one skinned dialog covering
 * keypad sequences, VoIP and PSTN call handling, and the PIN. GetAdapterClassKey locates the key
 * anew for each load, apply and restore; when it finds none, no setting is read or written.
 * OnInitDialog fills the controls and leaves Apply disabled, OnCommand enables Apply on a change,
 * and OnApply checks and stores the values and then tells the agent. UpdateControls derives the
 * enabled state of dependent fields from the check boxes and must run after these change. The
 * labels are painted by OnPaint from a table.
 */
#include "monitor/customer_config_dlg.h"

#include <cstring>
#include <iterator>

#include "common/adapter_settings.h"
#include "common/jxenum.h"
#include "common/language_table.h"
#include "common/softphone_type.h"
#include "monitor/dialog_helpers.h"
#include "monitor/monitor_log.h"
#include "monitor/monitor_resources.h"
#include "monitor/prop_sheet.h"
#include "platform/win32/file_system.h"

namespace {

// Labels the dialog paints itself, in painting order: the control, its
// translation text, and whether it is a group frame.
struct PaintedLabel {
    int id;
    uint32_t text_id;
    bool frame;
};
// A text number appears twice where the VoIP and PSTN sides have the same label: 123 is painted
// for both 2129 and 2136, which UpdateControls enables together with the two ring count lists.
constexpr PaintedLabel kPaintedLabels[] = {
    {2115, 89, false},  {2116, 119, false}, {2117, 120, false}, {2118, 121, false},
    {2126, 18, true},   {2127, 87, true},   {2134, 88, true},   {2147, 122, false},
    {2149, 131, false}, {2151, 132, false}, {2153, 133, false}, {2148, 122, false},
    {2150, 131, false}, {2152, 132, false}, {2154, 133, false}, {2146, 63, true},
    {2129, 123, false}, {2131, 125, false}, {2136, 123, false}, {2090, 124, false},
    {2138, 125, false}};

constexpr int kSwitch = 2120;
constexpr int kSendKey = 2121;
constexpr int kHold = 2122;
constexpr int kConference = 2123;
constexpr int kSoftphone = 2124;
constexpr int kVoipRing = 2176;
constexpr int kVoipAnswer = 2174;
constexpr int kVoipForward = 2128;
constexpr int kVoipRings = 2130;
constexpr int kVoipNumber = 2132;
constexpr int kVoipAdmin = 2181;
constexpr int kPstnRing = 2177;
constexpr int kPstnAnswer = 2178;
constexpr int kPstnForward = 2135;
constexpr int kPstnRings = 2137;
constexpr int kPstnNumber = 2139;
constexpr int kPstnAdmin = 2182;
constexpr int kPin = 2084;
constexpr int kPinLabel = 2090;
constexpr int kApply = 2143;
constexpr int kRestore = 2141;
constexpr int kHelp = 2144;

// Reads a text of at most limit bytes (with room for its terminator).
std::string Text(const char* key, AdapterSettingId id, DWORD limit) {
    std::string text;
    // A failed read gives an empty text, so callers treat a missing value and an empty one alike.
    if (!ReadSettingText(key, id, &text, limit)) text.clear();
    return text;
}

}  // namespace

// Writes the registry path of the adapter's driver key, relative to its root, into the buffer. The
// buffer must hold at least 256 bytes. False means that no usable key was found or that it does
// not fit; the callers then skip their registry work.
bool GetAdapterClassKey(char* buffer, DWORD size) {
    if (size < 256) {
        MonitorLogMessage("Property Buffer Size should be bigger than 512 bytes");
        return false;
    }
    if (buffer == nullptr) {
        MonitorLogMessage("Property Buffer is not valid");
        return false;
    }
    // From here on, a failure leaves the caller with an empty string rather than uninitialised
    // bytes.
    buffer[0] = '\0';
    JxEnumClient* client = JxEnumOpen();
    if (client == nullptr) {
        MonitorLogMessage("SetupDiCreateDeviceInfoList failed\n");
        return false;
    }
    std::string driver;
    const uint32_t count = JxEnumGetAdapterCount(client);
    for (uint32_t i = 0; i < count; ++i) {
        char key[260] = "";
        // An adapter whose key cannot be read is skipped and the search goes on. If several
        // adapters have one, the last wins, since each match overwrites driver.
        if (!JxEnumGetAdapterSwKey(client, i, key, sizeof key)) continue;
        // strstr is case-sensitive, so both spellings are tried. Adding 6 steps over the five
        // letters and the backslash: a key ending in "Class\X\0001" yields "X\0001".
        const char* at = std::strstr(key, "Class\\");
        if (at == nullptr) at = std::strstr(key, "CLASS\\");
        if (at != nullptr) driver = at + 6;
    }
    // Closed before the checks below, so the early returns cannot leak the client.
    JxEnumClose(client);
    if (driver.empty() || driver.size() > 255) return false;
    const std::string path = "System\\CurrentControlSet\\Control\\Class\\" + driver;
    // The length must stay below size to leave room for the terminator. The fixed part of the path
    // has 39 characters, so a 256-byte buffer takes a driver part of up to 216.
    if (path.size() >= size) return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

// VoIP numbers may also hold ",", "p", "*" and "#"; line numbers take digits only. So "12,p3"
// passes for VoIP and fails for the line. An empty text passes here, and OnApply tests for it
// separately.
bool CCustomerConfigDlg::IsValidNumber(const std::string& text, bool voip) {
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit && !(voip && (c == ',' || c == 'p' || c == '*' || c == '#'))) return false;
    }
    return true;
}

CCustomerConfigDlg::CCustomerConfigDlg(CPropSheet* sheet)
    : CSkinnedDialog(MonitorDialog(IDD_CUSTOMER_CONFIG).tmpl),
      m_pSheet(sheet),
      m_HelpCursor(LoadCursorA(nullptr, IDC_HELP_CURSOR)) {}

void CCustomerConfigDlg::CreateToolTips() {
    static const HelpTip kLabels[] = {
        {2115, 14, "Press these keys to get VoIP dial tone"},
        {2117, 13, "Press these keys durring a call to switch between a VoIP and regular call"},
        {2116, 15,
         "Press this key following the phone number (or speed dial number) when making a VoIP "
         "call"},
        {2118, 36, "Press these keys during a call to conference a VoIP and regular calls"},
        {2119, 84, "Select the soft phone client you wish to work with"},
    };
    CreateHelpToolTips(&m_ToolTip, *this, kLabels, std::size(kLabels), true);
}

BOOL CCustomerConfigDlg::PreTranslateMessage(MSG* msg) {
    if (m_bHelpMode && msg->message == WM_MOUSEMOVE) {
        m_ToolTip.RelayEvent(msg);
        // Unlike the General page, the help cursor is set for every mouse move in help mode, not
        // just over the labels.
        SetCursor(m_HelpCursor);
    }
    return CSkinnedDialog::PreTranslateMessage(msg);
}

void CCustomerConfigDlg::OnHelp() {
    m_bHelpMode = !m_bHelpMode;
    // Relies on the four label ids being consecutive, 2115 to 2118. They show while help mode is
    // on and are hidden when it ends.
    for (int label = 2115; label <= 2118; ++label) ShowItem(*this, label, m_bHelpMode);
    if (m_bHelpMode) ShowHelpModeBox(m_hWnd, true);
}

// Turns a stored mode into three check boxes: 0 rings, 1 answers, 2 forwards. Mode 2 checks
// forward and enables both the number and the ring count; a value above 2 checks none.
// OnInitDialog and OnRestore call UpdateControls afterwards, which sets the enabled states again
// from the boxes.
void CCustomerConfigDlg::LoadMode(int just_ring, int answering, int forward, int rings, int number,
                                  DWORD mode) {
    CheckDlgButton(just_ring, mode == 0 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(answering, mode == 1 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(forward, mode == 2 ? BST_CHECKED : BST_UNCHECKED);
    EnableItem(*this, number, mode == 2);
    EnableItem(*this, rings, mode == 1 || mode == 2);
}

BOOL CCustomerConfigDlg::OnInitDialog() {
    FillResourceLists(*this, IDD_CUSTOMER_CONFIG);
    const bool off = m_pSheet->DoNotTranslate();
    TranslateItem(*this, off, 7, kRestore);
    TranslateItem(*this, off, 35, kHelp);
    TranslateItem(*this, off, 47, IDCANCEL);
    TranslateItem(*this, off, 31, kApply);
    SetWindowTextA(m_hWnd, m_pSheet->SheetTitle().c_str());
    CreateToolTips();
    char folder[MAX_PATH] = "";
    GetWindowsDirectoryA(folder, sizeof folder);
    const std::string background = std::string(folder) + "\\CustBack.bmp";
    // The background is optional: without the bitmap in the Windows folder, the dialog keeps its
    // normal look and dragging is not turned on here.
    if (GetFileAttributesA(background.c_str()) != INVALID_FILE_ATTRIBUTES) {
        MonitorLogMessage("displaying background %s", background.c_str());
        SetDragToMove(TRUE);
        SetBitmapFromFile(background.c_str());
        SetBackgroundStyle(4);
    }
    char key[256];
    const bool found = GetAdapterClassKey(key, sizeof key);
    // Registered whether or not a key was found, since OnApply and OnRestore send to the agent in
    // both cases.
    m_pSheet->RegisterChannelMessage();
    if (found) {
        MonitorLogMessage("Open HKEY_VIP_CONFIG_GENERAL %d\n", 0);
        ReadSettingBytes(key, AdapterSettingId::SoftPhoneType, m_SoftPhoneType, 8);
        CSoftPhoneTypeMask mask(m_SoftPhoneType);
        // An invalid mask leaves the selection as it was.
        if (mask.IsValid()) m_SelectedSoftphone = mask.GetSelected();
        if (Item(kSoftphone)->items.empty()) {
            SendDlgItemMessage(kSoftphone, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("SKYPE"));
            MonitorLogMessage("Default Softphone: %d", static_cast<int>(m_SelectedSoftphone));
        }
        // The list holds a single entry, which is selected only for type 0. For another type
        // nothing is selected, and OnApply, which requires a selection, leaves the stored type
        // alone.
        if (m_SelectedSoftphone == 0) ComboSelect(*this, kSoftphone, 0);
        const std::string send_key = Text(key, AdapterSettingId::SendKey, 128);
        // A stored key other than these two selects nothing, and OnApply then does not overwrite
        // it.
        if (send_key == "*") ComboSelect(*this, kSendKey, 0);
        if (send_key == "#") ComboSelect(*this, kSendKey, 1);
        // Limit 3 means two characters and the terminator, which fits sequences such as "##" or
        // "#1". The members are kept for OnSequenceChanged to fall back on.
        m_VoipSwitchSequence = Text(key, AdapterSettingId::VoipSwitchSequence, 3);
        m_HoldKeySequence = Text(key, AdapterSettingId::HoldKeySequence, 3);
        m_ConferenceKeySequence = Text(key, AdapterSettingId::ConferenceKeySequence, 3);
        ComboSelectPrefix(*this, kSwitch, m_VoipSwitchSequence);
        ComboSelectPrefix(*this, kHold, m_HoldKeySequence);
        ComboSelectPrefix(*this, kConference, m_ConferenceKeySequence);
        LoadMode(kVoipRing, kVoipAnswer, kVoipForward, kVoipRings, kVoipNumber,
                 ReadSettingDwordOr(key, AdapterSettingId::VoipMode, 0));
        CheckDlgButton(kVoipAdmin,
                       ReadSettingDwordOr(key, AdapterSettingId::VoipEnableAdminMode, 0) != 0
                           ? BST_CHECKED
                           : BST_UNCHECKED);
        const DWORD voip_trigger = ReadSettingDwordOr(key, AdapterSettingId::VoipTrigger, 0);
        // The VoIP ring count equals the list position, 0 to 5. Anything larger selects nothing,
        // so the list never gets a position past that range.
        ComboSelect(*this, kVoipRings, voip_trigger <= 5 ? static_cast<int>(voip_trigger) : -1);
        SetDlgItemText(kVoipNumber, Text(key, AdapterSettingId::VoipPhoneNumber, 128).c_str());
        LoadMode(kPstnRing, kPstnAnswer, kPstnForward, kPstnRings, kPstnNumber,
                 ReadSettingDwordOr(key, AdapterSettingId::PstnMode, 0));
        CheckDlgButton(kPstnAdmin,
                       ReadSettingDwordOr(key, AdapterSettingId::PstnEnableAdminMode, 0) != 0
                           ? BST_CHECKED
                           : BST_UNCHECKED);
        const DWORD pstn_trigger = ReadSettingDwordOr(key, AdapterSettingId::PstnTrigger, 0);
        // The line's ring count starts at 1, so its position is one lower: 3 selects entry 2. A
        // missing value reads as 0 and selects nothing. OnApply adds the 1 back through
        // trigger_offset.
        ComboSelect(
            *this, kPstnRings,
            pstn_trigger >= 1 && pstn_trigger <= 5 ? static_cast<int>(pstn_trigger) - 1 : -1);
        SetDlgItemText(kPstnNumber, Text(key, AdapterSettingId::PstnPhoneNumber, 128).c_str());
        SetDlgItemText(kPin, Text(key, AdapterSettingId::Pin, 128).c_str());
    }
    // One softphone only: the list and its label stay hidden.
    ShowItem(*this, kSoftphone, false);
    ShowItem(*this, 2119, false);
    // Must follow the loading above: setting an edit field's text can raise EN_CHANGE, which
    // OnCommand answers by enabling Apply.
    EnableItem(*this, kApply, false);
    // The window follows m_bVisible, so the dialog can be created and loaded while staying hidden.
    ShowWindow(m_hWnd, m_bVisible ? SW_SHOW : SW_HIDE);
    UpdateControls();
    return TRUE;
}

void CCustomerConfigDlg::OnPaint() {
    ReapplyVisibilityAtPaint(m_hWnd, m_bVisible, &m_bUpdateVisibility, &m_Paints);
    PAINTSTRUCT paint{};
    BeginPaint(m_hWnd, &paint);  // the skin, as the background
    // The labels' texts in "MS Sans Serif" 8, on a transparent background;
    // the group frames' a little to the right and higher.
    for (const PaintedLabel& label : kPaintedLabels) {
        char text[512];
        // A label without a text in the language table is left out, and the rest are still
        // painted.
        if (!LngGetString(label.text_id, text)) continue;
        std::string line = "text " + std::to_string(label.id) + " \"" + text + "\"";
        // A plain label gives a line such as: text 2115 "..."; a group frame such as 2126 gets the
        // offset +5,-7 added at the end.
        if (label.frame) line += " +5,-7";
        RecordPaint(line);
    }
    // BeginPaint and EndPaint must stay paired around the drawing. BeginPaint also validates the
    // update region; without that, Windows would keep sending WM_PAINT.
    EndPaint(m_hWnd, &paint);
}

LRESULT CCustomerConfigDlg::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
    // Handled completely here. Passing WM_PAINT on as well would let the base class paint a second
    // time.
    if (message == WM_PAINT) {
        OnPaint();
        return 0;
    }
    return CSkinnedDialog::WindowProc(message, wparam, lparam);
}

// Just ringing makes the ring count and administrator box pointless, so both are disabled; the
// number needs forwarding. The PIN is enabled if either side has administrator mode checked and
// does more than ring. For example, VoIP on ring and the line on answering with its administrator
// box checked enables the PIN.
void CCustomerConfigDlg::UpdateControls() {
    if (m_hWnd == 0) return;
    const bool b = Checked(kVoipRing), a = Checked(kVoipForward), c = Checked(kVoipAdmin);
    const bool e = Checked(kPstnRing), d = Checked(kPstnForward), f = Checked(kPstnAdmin);
    for (int id : {kVoipRings, 2129, kVoipAdmin}) EnableItem(*this, id, !b);
    for (int id : {kVoipNumber, 2131}) EnableItem(*this, id, a);
    for (int id : {kPstnRings, 2136, kPstnAdmin}) EnableItem(*this, id, !e);
    for (int id : {kPstnNumber, 2138}) EnableItem(*this, id, d);
    for (int id : {kPin, kPinLabel}) EnableItem(*this, id, (!b && c) || (!e && f));
}

void CCustomerConfigDlg::ShowMessage(uint32_t id, const char* english, const char* suffix) {
    ShowValueError(m_hWnd, m_pSheet->DoNotTranslate(), id, english, suffix, 0);
}

void CCustomerConfigDlg::OnApply() {
    MonitorLogMessage("CConfigPage::OnApply()\n");
    // Disabled first, so a later change enables it again and shows that there is something new to
    // store.
    EnableItem(*this, kApply, false);
    char key[256];
    const bool found = GetAdapterClassKey(key, sizeof key);
    if (found) {
        const int softphone = ComboSelection(*this, kSoftphone);
        if (softphone >= 0) {
            const DWORD index = SoftphoneIndexOf(ComboSelectedText(*this, kSoftphone).c_str());
            CSoftPhoneTypeMask(m_SoftPhoneType).Select(index);
            const bool ok =
                WriteSettingBytes(key, AdapterSettingId::SoftPhoneType, m_SoftPhoneType, 8);
            // The log shows 0 for a successful write and 1 for a failed one, here and for the
            // sequences below.
            MonitorLogMessage("Set SoftPhoneType %d", ok ? 0 : 1);
            // The agent restarts only when the choice differs from the last known one; the member
            // is updated first, so a second Apply does not restart it again.
            if (index != m_SelectedSoftphone) {
                m_SelectedSoftphone = index;
                m_pSheet->RestartAgentForAnotherSoftphone();
            }
        }
        const int send_key = ComboSelection(*this, kSendKey);
        // The list position stands for the key, 0 for "*" and 1 for "#"; without a selection the
        // stored key stays.
        if (send_key >= 0)
            WriteSettingText(key, AdapterSettingId::SendKey, send_key == 0 ? "*" : "#");
        const std::pair<int, AdapterSettingId> sequences[] = {
            {kSwitch, AdapterSettingId::VoipSwitchSequence},
            {kHold, AdapterSettingId::HoldKeySequence},
            {kConference, AdapterSettingId::ConferenceKeySequence}};
        for (const auto& [item, id] : sequences) {
            const std::string text = ComboSelectedText(*this, item);
            // An empty text means nothing is selected, and the stored sequence is kept.
            if (!text.empty()) {
                const bool ok = WriteSettingText(key, id, text);
                MonitorLogMessage("Set %s %d", GetAdapterSetting(id).name, ok ? 0 : 1);
            }
        }
        // Describes one side of the dialog, so that a single loop stores VoIP and PSTN alike. The
        // sides differ in their ids, in the characters a number may hold and in trigger_offset,
        // which turns a list position into a ring count: entry 2 is stored as 2 for VoIP and as 3
        // for the line.
        struct Side {
            int ring, forward, answer, rings, number, admin;
            bool voip;
            AdapterSettingId number_id, mode_id, admin_id, trigger_id;
            int trigger_offset;
        };
        const Side sides[] = {
            {kVoipRing, kVoipForward, kVoipAnswer, kVoipRings, kVoipNumber, kVoipAdmin, true,
             AdapterSettingId::VoipPhoneNumber, AdapterSettingId::VoipMode,
             AdapterSettingId::VoipEnableAdminMode, AdapterSettingId::VoipTrigger, 0},
            {kPstnRing, kPstnForward, kPstnAnswer, kPstnRings, kPstnNumber, kPstnAdmin, false,
             AdapterSettingId::PstnPhoneNumber, AdapterSettingId::PstnMode,
             AdapterSettingId::PstnEnableAdminMode, AdapterSettingId::PstnTrigger, 1}};
        for (const Side& s : sides) {
            const std::string number = GetDlgItemText(s.number);
            // Only a valid, non-empty number is written. In the other two cases a message appears,
            // the stored number stays, and the loop carries on with the remaining settings of this
            // side.
            if (!IsValidNumber(number, s.voip)) {
                ShowMessage(25, "Only digits allowed !", " !");
            } else if (!number.empty()) {
                WriteSettingText(key, s.number_id, number);
            } else {
                ShowMessage(24, "Empty number not allowed !", " !");
            }
            DWORD mode = 0;
            // The later tests win: answering takes precedence over forwarding, and forwarding over
            // ringing. With no box checked the mode is 0.
            if (Checked(s.ring)) mode = 0;
            if (Checked(s.forward)) mode = 2;
            if (Checked(s.answer)) mode = 1;
            WriteSettingDword(key, s.mode_id, mode);
            WriteSettingDword(key, s.admin_id, Checked(s.admin) ? 1 : 0);
            const int rings = ComboSelection(*this, s.rings);
            if (rings >= 0) {
                WriteSettingDword(key, s.trigger_id, static_cast<DWORD>(rings + s.trigger_offset));
            }
        }
        // The same condition by which UpdateControls enables the PIN field; the two must change
        // together, or a PIN could be demanded while its field is disabled.
        const bool needs_pin = (!Checked(kVoipRing) && Checked(kVoipAdmin)) ||
                               (!Checked(kPstnRing) && Checked(kPstnAdmin));
        const std::string pin = GetDlgItemText(kPin);
        // The length counts only when the PIN is needed: "123" is then refused and the stored PIN
        // stays, while 4 and 8 characters are both accepted. When it is not needed, the field's
        // text is stored as it stands, even if empty.
        if (needs_pin && (pin.size() < 4 || pin.size() > 8)) {
            ShowMessage(59, "Pin number should have 4 to 8 digits in length.", ".");
        } else {
            WriteSettingText(key, AdapterSettingId::Pin, pin);
        }
    }
    // Runs even when no key was found or a value was refused, since other settings may have been
    // stored.
    m_pSheet->NotifyAgentSettingsChanged();
    m_pSheet->Send(6, nullptr, 0, 1, 0, 0, 0);
}

// Handles two groups differently. The keypad keys are written to the registry at once, while the
// call handling defaults and the PIN are only loaded into the controls and wait for Apply, which
// is why that button is enabled. The softphone and the administrator boxes keep their state.
void CCustomerConfigDlg::OnRestore() {
    MonitorLogMessage("CConfigPage::OnButtonRestoreGeneralDefaults()\n");
    EnableItem(*this, kApply, true);
    char key[256];
    if (GetAdapterClassKey(key, sizeof key)) {
        MonitorLogMessage("Open HKEY_VIP_CONFIG_GENERAL %d\n", 0);
        ComboSelectPrefix(*this, kSendKey, "*");
        WriteSettingText(key, AdapterSettingId::SendKey, "*");
        ComboSelectPrefix(*this, kSwitch, "##");
        WriteSettingText(key, AdapterSettingId::VoipSwitchSequence, "##");
        ComboSelectPrefix(*this, kHold, "#1");
        WriteSettingText(key, AdapterSettingId::HoldKeySequence, "#1");
        ComboSelectPrefix(*this, kConference, "#2");
        WriteSettingText(key, AdapterSettingId::ConferenceKeySequence, "#2");
        LoadMode(kVoipRing, kVoipAnswer, kVoipForward, kVoipRings, kVoipNumber,
                 ReadSettingDwordOr(key, AdapterSettingId::DefaultsVoipMode, 0));
        ComboSelect(
            *this, kVoipRings,
            static_cast<int>(ReadSettingDwordOr(key, AdapterSettingId::DefaultsVoipTrigger, 0)));
        SetDlgItemText(kVoipNumber,
                       Text(key, AdapterSettingId::DefaultsVoipPhoneNumber, 128).c_str());
        LoadMode(kPstnRing, kPstnAnswer, kPstnForward, kPstnRings, kPstnNumber,
                 ReadSettingDwordOr(key, AdapterSettingId::DefaultsPstnMode, 0));
        // The stored default counts from 1, as in OnInitDialog. A missing value falls back to 1,
        // which selects entry 0.
        ComboSelect(
            *this, kPstnRings,
            static_cast<int>(ReadSettingDwordOr(key, AdapterSettingId::DefaultsPstnTrigger, 1)) -
                1);
        SetDlgItemText(kPstnNumber,
                       Text(key, AdapterSettingId::DefaultsPstnPhoneNumber, 128).c_str());
        SetDlgItemText(kPin, Text(key, AdapterSettingId::DefaultsPin, 128).c_str());
    }
    // LoadMode has changed the check boxes, so the administrator boxes and the PIN field need
    // their enabled state worked out again.
    UpdateControls();
    m_pSheet->Send(6, nullptr, 0, 1, 0, 0, 0);
}

// Serves hold and conference, with changed as the list the user just altered. If both now read
// "#2", a message appears and changed returns to stored, the text loaded by OnInitDialog; the
// other list is left alone. Apply is enabled only when the two differ.
void CCustomerConfigDlg::OnSequenceChanged(int changed, int other, const std::string& stored) {
    if (ComboSelectedText(*this, changed) != ComboSelectedText(*this, other)) {
        EnableItem(*this, kApply, true);
        return;
    }
    ShowValueError(m_hWnd, m_pSheet->DoNotTranslate(), 28, "Sequence already in use", "", 0);
    ComboSelectPrefix(*this, changed, stored);
}

void CCustomerConfigDlg::OnCancel() {
    // The sheet deletes the dialog once this message has been handled.
    DestroyWindow();
    // Posted rather than sent, so the sheet gets it after this handler has returned. A sent
    // message could delete the object while its own method is still running.
    PostMessageA(m_pSheet->GetSafeHwnd(), kMonitorDialogClosed, kClosedCustomerDialog, 0);
}

BOOL CCustomerConfigDlg::OnCommand(WORD id, WORD code, HWND control) {
    if (code == CBN_SELCHANGE) {
        // Only hold and conference are compared with each other. The switch sequence below enables
        // Apply without such a check.
        if (id == kHold) {
            OnSequenceChanged(kHold, kConference, m_HoldKeySequence);
            return TRUE;
        }
        if (id == kConference) {
            OnSequenceChanged(kConference, kHold, m_ConferenceKeySequence);
            return TRUE;
        }
        if (id == kSwitch || id == kSendKey || id == kSoftphone || id == kVoipRings ||
            id == kPstnRings) {
            EnableItem(*this, kApply, true);
            return TRUE;
        }
    }
    // Typing enables Apply whatever the text is; the contents are checked when OnApply runs.
    if (code == EN_CHANGE && (id == kVoipNumber || id == kPstnNumber || id == kPin)) {
        EnableItem(*this, kApply, true);
        return TRUE;
    }
    if (code == BN_CLICKED) {
        switch (id) {
            case kApply:
                OnApply();
                return TRUE;
            case kRestore:
                OnRestore();
                return TRUE;
            case kHelp:
                OnHelp();
                return TRUE;
            case kVoipRing:
            case kVoipAnswer:
            case kVoipForward:
            case kVoipAdmin:
            case kPstnRing:
            case kPstnAnswer:
            case kPstnForward:
            case kPstnAdmin:
                // These boxes decide which other fields can be used, so the enabled states are
                // refreshed with each click.
                EnableItem(*this, kApply, true);
                UpdateControls();
                return TRUE;
            default:
                break;
        }
    }
    return CSkinnedDialog::OnCommand(id, code, control);
}
