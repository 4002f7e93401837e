// The voice-menu kinds that take the caller's digits: the call-forward and
// greeting announcements with their administrator entry, the PIN entry and
// the phone-number entry.
#pragma once

#include <string>

#include "agent/ivr/voice_menu.h"

// "CALLFWD": with the administrator flag, a key of the mask enters its
// child and locks it; after the last repeat the call is forwarded.
class CallForwardMenu : public CVoiceMenu {
  public:
    explicit CallForwardMenu(bool admin) : m_bAdmin(admin) {}
    bool OnStarKey() override { return OnDigitKey('*'); }
    bool OnDigitKey(char key) override;
    void OnTimeout() override;

  private:
    bool m_bAdmin;
};

// "AMGREET": the user's greeting (or the prompt); after the last repeat its
// 'T' child, normally the voice-message recording.
class GreetingMenu : public CallForwardMenu {
  public:
    GreetingMenu(bool admin, std::string greetingFile)
        : CallForwardMenu(admin), m_GreetingFile(std::move(greetingFile)) {}
    void Play() override;
    void OnTimeout() override;

  private:
    std::string m_GreetingFile;
};

// "PINCODE": digits, then '*'; the right PIN enters and locks the 'S'
// child, a wrong one the 'F' child, the third wrong one the good-bye menu.
// The PIN and the digits are never logged.
class PinNumberMenu : public CVoiceMenu {
  public:
    PinNumberMenu(std::string pin, uint32_t maxDigits)
        : m_Pin(std::move(pin)), m_MaxDigits(maxDigits) {}
    void Reset() override;
    bool OnTick() override;
    bool OnStarKey() override { return HandleDigits(); }
    bool OnDigitKey(char key) override;
    void OnRepeat(uint32_t) override { m_Digits.clear(); }

  private:
    bool HandleDigits();
    void WrongEntry();

    std::string m_Digits;
    std::string m_Pin;
    uint32_t m_MaxDigits;
};

// "PHONENBR": digits, then '*' forwards the call to the number keyed in.
class PhoneNumberMenu : public CVoiceMenu {
  public:
    bool InterpretControl(char key) override;
    void OnRepeat(uint32_t) override { m_Number.clear(); }

  private:
    std::string m_Number;
};
