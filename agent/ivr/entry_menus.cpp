/*
 * Turns the caller's keys, or their absence, into moves on the session's menu path. Handlers push,
 * pop and lock menus and mostly leave the playing to the session, which plays the new top of the
 * path once the key is handled. Requests that leave the IVR, such as forwarding the call, go out
 * through EndSession.
 */
#include "agent/ivr/entry_menus.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "platform/win32/file_system.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

bool CallForwardMenu::OnDigitKey(char key) {
    if (!InMask(key) || !m_bAdmin) return false;
    CVoiceMenu* child = Child(key);
    if (child == nullptr || m_pSession == nullptr) return true;
    StopPrompt();
    // A child already on top is not pushed twice. The lock keeps PopMenu from going back behind
    // the child.
    if (m_pSession->LastMenu() != child) {
        m_pSession->PushMenu(child);
        m_pSession->SetLockedMenu(child);
    }
    return true;
}

void CallForwardMenu::OnTimeout() {
    if (m_pSession == nullptr) return;
    IMM imm = IvrRequest(IVR_CM_CONNECT_TO, IVR_CX_CALL_FORWARD);
    m_pSession->EndSession(&imm);
    m_pSession->PopMenu();
    Reset();
}

void GreetingMenu::Play() {
    // The greeting is opened only to learn whether it can be read, since PlayAlone takes its path;
    // otherwise the menu's own prompt plays.
    std::string local;
    std::FILE* f = mirel::win32::MapPath(m_GreetingFile.c_str(), &local)
                       ? std::fopen(local.c_str(), "rb")
                       : nullptr;
    if (f != nullptr) {
        std::fclose(f);
        PlayAlone(m_GreetingFile);
    } else {
        CVoiceMenu::Play();
    }
}

void GreetingMenu::OnTimeout() {
    CVoiceMenu* child = ChildEither('T');
    if (child == nullptr || m_pSession == nullptr) return;
    StopPrompt();
    m_pSession->PushMenu(child);
}

// PopMenu calls this on the menu it removes, so leaving the PIN entry also forgets the wrong
// tries.
void PinNumberMenu::Reset() {
    m_Digits.clear();
    m_WrongAttempts = 0;
    RestartTimeout();
}

bool PinNumberMenu::OnTick() {
    if (IsLast() || m_pSession == nullptr) return CVoiceMenu::OnTick();
    m_pSession->PopMenu();
    m_pSession->PlayCurrentMenu();
    return true;
}

bool PinNumberMenu::OnDigitKey(char key) {
    if (!IsLast() && m_pSession != nullptr) m_pSession->PopMenu();
    if (key < '0' || key > '9') return true;
    StopPrompt();
    // With a limit of 8, the ninth digit is not added but counts as a wrong entry.
    if (m_Digits.size() < m_MaxDigits) {
        m_Digits += key;
    } else {
        WrongEntry();
    }
    return true;
}

bool PinNumberMenu::HandleDigits() {
    // One '*' per digit: the PIN never reaches the log.
    const std::string masked(m_Digits.size(), '*');
    LogMessage("PinNumberMenu::HandleDigits Pin collected: %s\n", masked.c_str());
    // A menu lying above, such as the 'F' child of an earlier wrong try, goes first, so that the
    // next one is pushed directly onto this menu.
    if (!IsLast() && m_pSession != nullptr) m_pSession->PopMenu();
    // An unset PIN matches nothing, so the 'S' child stays closed without one.
    if (m_Pin.empty() || m_Digits != m_Pin) {
        WrongEntry();
        return true;
    }
    m_Digits.clear();
    CVoiceMenu* child = ChildEither('S');
    if (child == nullptr || m_pSession == nullptr) return true;
    StopPrompt();
    m_pSession->PushMenu(child);
    m_pSession->SetLockedMenu(child);
    return true;
}

void PinNumberMenu::WrongEntry() {
    ++m_WrongAttempts;
    m_Digits.clear();
    if (m_pSession == nullptr) return;
    if (m_WrongAttempts >= 3) {
        if (m_pSession->GoodByeMenu() != nullptr) m_pSession->PushMenu(m_pSession->GoodByeMenu());
        return;
    }
    CVoiceMenu* child = ChildEither('F');
    if (child != nullptr && m_pSession->LastMenu() != child) {
        StopPrompt();
        m_pSession->PushMenu(child);
    }
}

// Takes every key itself and returns true, so none falls through to the menus beneath. Key 0 is
// the tick that drives the timeout.
bool PhoneNumberMenu::InterpretControl(char key) {
    if (key == 0) {
        CVoiceMenu::OnTick();
        return true;
    }
    if (key >= '0' && key <= '9') {
        StopPrompt();
        RestartTimeout();
        m_Number += key;
        return true;
    }
    if (key == '*') {
        StopPrompt();
        RestartTimeout();
        LogMessage("PhoneNumberMenu::InterpretControl: Phone Number %s\n", m_Number.c_str());
        IMM imm = IvrRequest(IVR_CM_CONNECT_TO, IVR_CX_CALL_FORWARD);
        IvrParams params = mirel::protocol::IvrParamsDecode(imm.Str1);
        // A number longer than kIvrArgSize is cut to fit.
        std::memcpy(params.Arg, m_Number.data(), std::min(m_Number.size(), kIvrArgSize));
        mirel::protocol::IvrParamsEncode(params, imm.Str1);
        if (m_pSession != nullptr) m_pSession->EndSession(&imm);
        return true;
    }
    return true;
}
