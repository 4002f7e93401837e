/*
 * Fills the answering-machine dialog from the adapter's stored settings and writes them back when
 * Apply is pressed. OnInitDialog loads the values under m_KeyPath into the controls and leaves
 * Apply disabled; OnCommand enables it on an edit and, on its click, saves and tells the owner
 * sheet. Cancel writes nothing, so edits not yet applied are dropped. m_pOwner is used from
 * opening to closing, so it must outlive the dialog.
 */
#include "monitor/quill_tam_dialog.h"

#include "common/adapter_settings.h"
#include "common/language_table.h"
#include "monitor/dialog_helpers.h"
#include "monitor/monitor_resources.h"
#include "monitor/prop_sheet.h"

namespace {

constexpr int kSwitch = 2186;
constexpr int kRings = 2188;
constexpr int kRemote = 2190;
constexpr int kPin = 2192;
constexpr int kPinLabel = 2191;
constexpr int kApply = 2143;
constexpr int kUnused = 2193;
// Texts read with room for 32 characters and their terminator.
constexpr DWORD kTextLimit = 32;

}  // namespace

CQuillTAMDialog::CQuillTAMDialog(CPropSheet* owner, std::string key_path)
    : Dialog(MonitorDialog(IDD_QUILLTAM).tmpl), m_pOwner(owner), m_KeyPath(std::move(key_path)) {}

BOOL CQuillTAMDialog::OnInitDialog() {
    FillResourceLists(*this, IDD_QUILLTAM);
    m_pOwner->RegisterChannelMessage();
    const char* key = m_KeyPath.c_str();
    std::string sequence;
    if (!ReadSettingText(key, AdapterSettingId::VoipSwitchSequence, &sequence, kTextLimit)) {
        sequence.clear();
    }
    // A prefix match may land on a longer entry, so the selected text must equal the stored one in
    // full: with "12" stored, an entry "123" is turned down and index 0 is selected instead.
    if (sequence.empty() || !ComboSelectPrefix(*this, kSwitch, sequence) ||
        ComboSelectedText(*this, kSwitch) != sequence) {
        ComboSelect(*this, kSwitch, 0);
    }
    // Rings 1 to 5 map to list indexes 0 to 4, so the default of 2 selects index 1; other numbers
    // pass -1 instead of an index. Save adds the 1 back.
    const DWORD trigger = ReadSettingDwordOr(key, AdapterSettingId::PstnTrigger, 2);
    ComboSelect(*this, kRings, trigger >= 1 && trigger <= 5 ? static_cast<int>(trigger) - 1 : -1);
    CheckDlgButton(kRemote, ReadSettingDwordOr(key, AdapterSettingId::PstnEnableAdminMode, 0) != 0
                                ? BST_CHECKED
                                : BST_UNCHECKED);
    std::string pin;
    if (!ReadSettingText(key, AdapterSettingId::Pin, &pin, kTextLimit)) pin.clear();
    SetDlgItemText(kPin, pin.c_str());
    UpdateControls();
    // Comes after the fields are filled, because setting an edit's text raises EN_CHANGE, which
    // OnCommand answers by enabling Apply.
    EnableItem(*this, kApply, false);
    if (!m_pOwner->DoNotTranslate()) {
        char text[512];
        if (LngGetString(53, text)) {
            SetWindowTextA(m_hWnd, (std::string("QuillTAM") + " " + text).c_str());
        }
        const std::pair<uint32_t, int> rows[] = {{0, 2194},      {124, 2191}, {31, kApply},
                                                 {47, IDCANCEL}, {115, 2195}, {136, 2189},
                                                 {134, 2187},    {135, 2185}};
        for (const auto& [row_id, item] : rows) {
            // The control's present text is looked up first, and the number in rows serves only
            // when that finds nothing. Without a translation the control keeps its text.
            uint32_t id = LngGetIdByText(GetDlgItemText(item).c_str());
            if (id == kLngTextNotFound) id = row_id;
            if (id != kLngTextNotFound && LngGetString(id, text)) SetDlgItemText(item, text);
        }
    }
    return TRUE;
}

void CQuillTAMDialog::UpdateControls() {
    const bool remote = IsDlgButtonChecked(kRemote) == BST_CHECKED;
    EnableItem(*this, kPin, remote);
    EnableItem(*this, kPinLabel, remote);
}

void CQuillTAMDialog::Save() {
    const char* key = m_KeyPath.c_str();
    WriteSettingText(key, AdapterSettingId::VoipSwitchSequence, ComboSelectedText(*this, kSwitch));
    WriteSettingDword(key, AdapterSettingId::PstnTrigger,
                      static_cast<DWORD>(ComboSelection(*this, kRings) + 1));
    WriteSettingDword(key, AdapterSettingId::PstnEnableAdminMode,
                      IsDlgButtonChecked(kRemote) == BST_CHECKED ? 1 : 0);
    WriteSettingText(key, AdapterSettingId::Pin, GetDlgItemText(kPin));
}

void CQuillTAMDialog::OnCancel() {
    DestroyWindow();
    // Posted rather than sent, so this handler does not wait for the owner to act on the closing.
    PostMessageA(m_pOwner->GetSafeHwnd(), kMonitorDialogClosed, kClosedQuillDialog, 0);
}

BOOL CQuillTAMDialog::OnCommand(WORD id, WORD code, HWND control) {
    if (code == BN_CLICKED && id == kRemote) {
        UpdateControls();
        EnableItem(*this, kApply, true);
        return TRUE;
    }
    if (code == BN_CLICKED && id == kApply) {
        EnableItem(*this, kApply, false);
        // The settings are stored before the owner is told, so a reader prompted by the notice
        // finds the new values.
        Save();
        m_pOwner->NotifyAgentSettingsChanged();
        m_pOwner->Send(6, nullptr, 0, 1, 0, 0, 0);
        return TRUE;
    }
    if ((code == CBN_SELCHANGE && (id == kSwitch || id == kRings || id == kUnused)) ||
        (code == EN_CHANGE && id == kPin)) {
        EnableItem(*this, kApply, true);
        return TRUE;
    }
    return Dialog::OnCommand(id, code, control);
}
