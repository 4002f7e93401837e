/*
 * Edits how calls are handled on the VoIP side and on the line side: just ring, answer or forward,
 * with the ring count, admin access and PIN that go with them. OnInitDialog fills the lists and
 * calls OnReset, which shows the device's values. Changes pass through OnCommand to
 * UpdateControls, which enables the fields that the chosen modes use and locks them during a call.
 * OnApply checks the entries it needs before it writes the first one, so a refused page leaves the
 * device as it was.
 */
#include "monitor/callfw_page.h"

#include <cstdlib>

#include "monitor/dialog_helpers.h"
#include "monitor/monitor_log.h"
#include "monitor/monitor_resources.h"
#include "monitor/prop_sheet.h"

namespace {

// VoIP side.
constexpr int kVoipRing = 2168;
constexpr int kVoipAnswer = 2170;
constexpr int kVoipForward = 2081;
constexpr int kVoipNumber = 139;
constexpr int kVoipRings = 140;
constexpr int kVoipAdmin = 2180;
// Line side.
constexpr int kPstnRing = 2171;
constexpr int kPstnAnswer = 2172;
constexpr int kPstnForward = 2079;
constexpr int kPstnNumber = 148;
constexpr int kPstnRings = 147;
constexpr int kPstnAdmin = 2181;
// Both.
constexpr int kPin = 2078;
constexpr int kPinLabel = 2087;
constexpr int kTimeOut = 2077;
constexpr int kStandby = 2114;
constexpr int kWake = 2218;
constexpr int kLanguage = 2198;
// Both the first entry of the language list and the text OnApply compares the selection with, so
// the two uses have to share it.
constexpr const char* kOsLocale = "OS locale";

}  // namespace

CCallFwPage::CCallFwPage() : CMonitorPage(IDD_CALLFW_PAGE) {}

// Besides digits, the comma, a lower-case p, the star and the hash pass: 0,123# is accepted, +49
// and an empty text are not.
bool CCallFwPage::IsValidPhoneNumber(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == ',' || c == 'p' || c == '*' || c == '#')) return false;
    }
    return true;
}

// The PIN stays text, so leading zeros count: 0012 is valid, while 123 and 123456789 are not.
bool CCallFwPage::IsValidPin(const std::string& text) {
    if (text.size() < 4 || text.size() > 8) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

BOOL CCallFwPage::OnInitDialog() {
    // The lists are filled before OnReset, which selects entries in them. m_bInitialized has to be
    // true by then as well, or OnReset and UpdateControls would return without doing anything.
    FillResourceLists(*this, IDD_CALLFW_PAGE);
    m_bInitialized = true;
    const bool off = DoNotTranslate();
    const std::pair<uint32_t, int> texts[] = {
        {20, 2010},  {116, 2168}, {117, 2170}, {64, 2081},  {114, 2169}, {21, 2011},
        {127, 2180}, {23, 2013},  {129, 2171}, {128, 2172}, {105, 2079}, {114, 2173},
        {108, 2014}, {130, 2181}, {115, 2086}, {60, 2087},  {61, 2083},  {62, 2085},
        {101, 2163}, {90, 2114},  {152, 2218}, {137, 2196}, {138, 2197}};
    for (const auto& [text, item] : texts) TranslateItem(*this, off, text, item);
    SetFocus(m_pSheet->GetSafeHwnd());
    // Has to be entry 0, the one OnReset selects when the stored language is empty.
    SendDlgItemMessage(kLanguage, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kOsLocale));
    std::string languages = m_pSheet->Device()->GetSupportedLanguages();
    size_t start = 0;
    // Splits at semicolons: "English;Deutsch" adds two entries. An empty piece ends the loop, so
    // of "A;;B" only A is added, and a closing semicolon adds nothing.
    while (start < languages.size()) {
        const size_t end = languages.find(';', start);
        const std::string piece =
            languages.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.empty()) break;
        SendDlgItemMessage(kLanguage, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(piece.c_str()));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    OnReset();
    m_bWindowBuilt = true;
    UpdateControls();
    return TRUE;
}

// A stored mode above 2 leaves all three buttons unchecked; if none is chosen before the next
// apply, OnApply stores 0.
void CCallFwPage::CheckMode(int just_ring, int answering, int forward, DWORD mode) {
    CheckDlgButton(just_ring, mode == 0 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(answering, mode == 1 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(forward, mode == 2 ? BST_CHECKED : BST_UNCHECKED);
}

void CCallFwPage::OnReset() {
    if (!m_bInitialized || m_hWnd == 0) return;
    CMirelDevice* device = m_pSheet->Device();
    ShowItem(*this, 194, m_pSheet->ShowLogoBmp());
    SetDlgItemText(2016, !m_pSheet->ProductName().empty() && m_pSheet->ShowLogoText()
                             ? m_pSheet->ProductName().c_str()
                             : "");
    const DWORD voip_mode = device->GetVoipMode();
    CheckMode(kVoipRing, kVoipAnswer, kVoipForward, voip_mode);
    CheckDlgButton(kVoipAdmin, device->GetVoipEnableAdminMode() ? BST_CHECKED : BST_UNCHECKED);
    const DWORD voip_trigger = device->GetVoipTrigger();
    // On the VoIP side the list index is the trigger itself, 0 to 10. A larger value gives -1 for
    // no selection, and OnApply leaves the stored trigger alone while nothing is selected.
    ComboSelect(*this, kVoipRings, voip_trigger <= 10 ? static_cast<int>(voip_trigger) : -1);
    SetDlgItemText(kVoipNumber, device->GetVoipPhoneNumber().c_str());
    const DWORD pstn_mode = device->GetPstnMode();
    CheckMode(kPstnRing, kPstnAnswer, kPstnForward, pstn_mode);
    CheckDlgButton(kPstnAdmin, device->GetPstnEnableAdminMode() ? BST_CHECKED : BST_UNCHECKED);
    const DWORD pstn_trigger = device->GetPstnTrigger();
    // This list starts at 1: trigger 1 is index 0 and trigger 10 is index 9, while 0 and values
    // above 10 select nothing. OnApply adds the 1 back.
    ComboSelect(*this, kPstnRings,
                pstn_trigger >= 1 && pstn_trigger <= 10 ? static_cast<int>(pstn_trigger) - 1 : -1);
    SetDlgItemText(kPstnNumber, device->GetPstnPhoneNumber().c_str());
    SetDlgItemText(kPin, device->GetPin().c_str());
    CheckDlgButton(kStandby,
                   device->GetDisableStandbyOnCFWActive() == 1 ? BST_CHECKED : BST_UNCHECKED);
    m_EnableWakeCheck = device->GetEnableWakeCheck();
    // The box is shown only when the setting and the card's property are both 1. Hidden, it is
    // also unchecked, so OnApply takes the branch that turns wake on ring off.
    const bool wake = m_EnableWakeCheck == 1 && m_pSheet->CardProperty5() == 1;
    ShowItem(*this, kWake, wake);
    CheckDlgButton(kWake, wake && device->GetEnableWOR() ? BST_CHECKED : BST_UNCHECKED);
    const std::string language = device->GetUserDefinedLanguage();
    if (language.empty()) {
        ComboSelect(*this, kLanguage, 0);
    } else {
        ComboSelectPrefix(*this, kLanguage, language);
    }
    // Follows the filling of the number and PIN fields, whose EN_CHANGE would otherwise leave the
    // page marked as modified.
    SetModified(false);
    UpdateControls();
}

void CCallFwPage::UpdateControls() {
    if (!m_bInitialized || m_hWnd == 0) return;
    // c, a and b are the VoIP modes ring, answer and forward, and d is that side's admin box; g,
    // e, f and h are the same for the line side. k, an active call, disables every control handled
    // below.
    const bool c = Checked(kVoipRing), a = Checked(kVoipAnswer), b = Checked(kVoipForward);
    const bool d = Checked(kVoipAdmin), g = Checked(kPstnRing), e = Checked(kPstnAnswer);
    const bool f = Checked(kPstnForward), h = Checked(kPstnAdmin), k = m_bCallActive;
    for (int id : {kVoipRings, 2011, kVoipAdmin}) EnableItem(*this, id, !c && !k);
    for (int id : {kVoipNumber, 2169}) EnableItem(*this, id, b && !k);
    for (int id :
         {kVoipRing, kVoipForward, kVoipAnswer, kPstnRing, kPstnForward, kPstnAnswer, kLanguage}) {
        EnableItem(*this, id, !k);
    }
    for (int id : {kPstnRings, 2014, kPstnAdmin}) EnableItem(*this, id, !g && !k);
    for (int id : {kPstnNumber, 2173}) EnableItem(*this, id, f && !k);
    // The same condition as for the PIN check in OnApply, so a PIN is demanded only where one can
    // be typed. An admin box left checked under just ring does not count: with c, d and g all true
    // the PIN field is disabled.
    for (int id : {kPin, kPinLabel}) EnableItem(*this, id, ((!c && d) || (!g && h)) && !k);
    for (int id : {kTimeOut, 2083}) EnableItem(*this, id, (b || f) && !k);
    for (int id : {kStandby, kWake}) EnableItem(*this, id, (a || b || e || f) && !k);
}

// The state is kept even while there is no window; the UpdateControls call at the end of OnReset
// applies it once the dialog is built.
void CCallFwPage::SetCallActive(bool active) {
    m_bCallActive = active;
    UpdateControls();
}

bool CCallFwPage::ValidatePhoneNumber(const std::string& text) {
    if (IsValidPhoneNumber(text)) return true;
    // The page is turned to before the box appears, since an apply can come while another page is
    // shown.
    m_pSheet->ActivatePage(this);
    if (text.empty()) {
        ShowValueError(m_hWnd, DoNotTranslate(), 24, "Empty number not allowed !", " !",
                       MB_ICONERROR);
    } else {
        ShowValueError(m_hWnd, DoNotTranslate(), 25, "Only digits allowed !", " !", MB_ICONERROR);
    }
    return false;
}

bool CCallFwPage::ValidatePin(const std::string& text) {
    if (IsValidPin(text)) return true;
    m_pSheet->ActivatePage(this);
    ShowValueError(m_hWnd, DoNotTranslate(), 59, "Pin number should have 4 to 8 digits in length.",
                   ".", MB_ICONERROR);
    return false;
}

// The numbers and the PIN are checked only for the modes that use them, but are stored whatever
// the mode, so a number outlasts a switch to just ring and back.
BOOL CCallFwPage::OnApply() {
    MonitorLogMessage("CCallFwPage::OnApply()\n");
    if (m_hWnd == 0) return TRUE;
    const bool pstn_forward = Checked(kPstnForward), voip_forward = Checked(kVoipForward);
    const bool pstn_admin = Checked(kPstnAdmin), voip_admin = Checked(kVoipAdmin);
    const bool voip_ring = Checked(kVoipRing), pstn_ring = Checked(kPstnRing);
    const std::string voip_number = GetDlgItemText(kVoipNumber);
    const std::string pstn_number = GetDlgItemText(kPstnNumber);
    const std::string pin = GetDlgItemText(kPin).substr(0, 127);
    // A refused field takes the focus, for the user to mend it.
    const auto refused = [this](int id) {
        SetFocus(GetDlgItem(id));
        return FALSE;
    };
    if (voip_forward && !ValidatePhoneNumber(voip_number)) return refused(kVoipNumber);
    if (pstn_forward && !ValidatePhoneNumber(pstn_number)) return refused(kPstnNumber);
    if (((!voip_ring && voip_admin) || (!pstn_ring && pstn_admin)) && !ValidatePin(pin))
        return refused(kPin);
    CMirelDevice* device = m_pSheet->Device();
    // The reverse of CheckMode; no checked button counts as just ring.
    auto mode = [&](int ring, int forward, int answer) -> DWORD {
        if (Checked(ring)) return 0;
        if (Checked(forward)) return 2;
        if (Checked(answer)) return 1;
        return 0;
    };
    device->SetVoipPhoneNumber(voip_number.c_str());
    device->SetVoipMode(mode(kVoipRing, kVoipForward, kVoipAnswer));
    device->SetVoipEnableAdminMode(voip_admin ? 1 : 0);
    const int voip_rings = ComboSelection(*this, kVoipRings);
    if (voip_rings >= 0) device->SetVoipTrigger(static_cast<DWORD>(voip_rings));
    device->SetPstnPhoneNumber(pstn_number.c_str());
    device->SetPstnMode(mode(kPstnRing, kPstnForward, kPstnAnswer));
    device->SetPstnEnableAdminMode(pstn_admin ? 1 : 0);
    const int pstn_rings = ComboSelection(*this, kPstnRings);
    if (pstn_rings >= 0) device->SetPstnTrigger(static_cast<DWORD>(pstn_rings + 1));
    device->SetTimeOut(static_cast<DWORD>(std::atoi(GetDlgItemText(kTimeOut).c_str())));
    device->SetPin(pin.c_str());
    // "OS locale" stores an empty language, so going back to it takes
    // effect; nothing is stored when no entry is selected.
    if (ComboSelection(*this, kLanguage) >= 0) {
        const std::string language = ComboSelectedText(*this, kLanguage);
        device->SetUserDefinedLanguage(language == kOsLocale ? "" : language.c_str());
    }
    device->SetDisableStandbyOnCFWActive(Checked(kStandby) ? 1 : 0);
    device->NotifySettingsChanged();
    device->CommitSettings();
    const bool wake = Checked(kWake);
    if (wake) {
        device->EnableWakeOnRing();
    } else {
        device->DisableWakeOnRing();
    }
    device->SetEnableWOR(wake ? 1 : 0);
    SetModified(false);
    return TRUE;
}

BOOL CCallFwPage::OnCommand(WORD id, WORD code, HWND control) {
    // Each control counts with its own kind of notification only. The fields are enabled anew at
    // once, because a changed mode alters which of them are in use; other commands go to the base
    // class.
    const bool click = code == BN_CLICKED &&
                       (id == kVoipRing || id == kVoipAnswer || id == kVoipForward ||
                        id == kVoipAdmin || id == kPstnRing || id == kPstnAnswer ||
                        id == kPstnForward || id == kPstnAdmin || id == kStandby || id == kWake);
    const bool edit = code == EN_CHANGE &&
                      (id == kVoipNumber || id == kPstnNumber || id == kTimeOut || id == kPin);
    const bool select =
        code == CBN_SELCHANGE && (id == kVoipRings || id == kPstnRings || id == kLanguage);
    if (click || edit || select) {
        UpdateControls();
        SetModified(true);
        return TRUE;
    }
    return PropertyPage::OnCommand(id, code, control);
}
