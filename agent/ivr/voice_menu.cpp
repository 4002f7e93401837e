/*
 * Gives the menus their common behaviour. The session hands a tick or key to InterpretControl,
 * which passes it to OnTick, OnPoundKey, OnStarKey or OnDigitKey; derived menus replace whichever
 * step differs. Ticks measure the silence after the prompt and lead to a repeat or to the good-bye
 * menu, while keys move along the session's path. A menu owns its children and its prompt, whereas
 * the path holds plain pointers to menus.
 */
#include "agent/ivr/voice_menu.h"

#include "common/log.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

// Separators are removed first, so "1 - 3" means the same as "1-3". For "1-3,5" the keys are
// "1-35": '1' is added, the range adds '2' and '3', the second '3' is dropped as a duplicate and
// '5' follows, giving "1235". Null gives an empty mask, which admits no key.
std::string ParseMask(const char* text) {
    std::string keys;
    std::string parsed;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p != ',' && *p != ' ') keys += *p;
    }
    auto add = [&parsed](char c) {
        if (parsed.find(c) == std::string::npos) parsed += c;
    };
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != '-') {
            add(keys[i]);
            continue;
        }
        // A range needs a character on both sides.
        if (i == 0 || i + 1 >= keys.size() || keys[i + 1] == '-') continue;
        const unsigned char from = static_cast<unsigned char>(keys[i - 1]);
        const unsigned char to = static_cast<unsigned char>(keys[i + 1]);
        // The counter is wider than a character, so a range up to 255 still ends. A descending
        // range such as "5-1" adds nothing beyond its two ends.
        for (unsigned c = from; c <= to; ++c) add(static_cast<char>(c));
    }
    return parsed;
}

IMM IvrRequest(uint32_t message, uint32_t context) {
    IMM imm = mirel::protocol::ImmZero();
    imm.Type = MSG_TYPE_IVR_EVENT;
    imm.Message = message;
    IvrParams params{};
    params.Context = context;
    mirel::protocol::IvrParamsEncode(params, imm.Str1);
    return imm;
}

CVoiceMenu::CVoiceMenu() = default;
CVoiceMenu::~CVoiceMenu() = default;

bool CVoiceMenu::AddChild(char key, std::unique_ptr<CVoiceMenu> child) {
    if (m_Children.count(key) != 0) return false;
    m_Children[key] = std::move(child);
    return true;
}

CVoiceMenu* CVoiceMenu::Child(char key) const {
    auto it = m_Children.find(key);
    return it != m_Children.end() ? it->second.get() : nullptr;
}

CVoiceMenu* CVoiceMenu::ChildEither(char upper) const {
    CVoiceMenu* child = Child(upper);
    // Works for capital letters alone: 'F' is 70, and 70 - 65 + 97 is 102, 'f'.
    return child != nullptr ? child : Child(static_cast<char>(upper - 'A' + 'a'));
}

void CVoiceMenu::StopPrompt() {
    if (m_pPrompt) m_pPrompt->Stop();
}

void CVoiceMenu::PlayAlone(const std::string& path) {
    if (m_pSession == nullptr) return;
    // A menu without a prompt gets one here and keeps it, so PromptPlaying and StopPrompt cover
    // the single file too.
    if (!m_pPrompt) m_pPrompt = m_pSession->NewPrompt();
    if (m_pPrompt) m_pPrompt->PlayFile(path);
}

bool CVoiceMenu::IsLast() const {
    return m_pSession != nullptr && m_pSession->LastMenu() == this;
}

void CVoiceMenu::Enter(CVoiceMenu* child) {
    if (m_pSession != nullptr && m_pSession->LastMenu() != child) m_pSession->PushMenu(child);
}

bool CVoiceMenu::InterpretControl(char key) {
    if (key == 0) return OnTick();
    LogMessage("CVoiceMenu::InterpretControl dtmf = %c\n",
               m_pSession != nullptr ? m_pSession->KeyForLog(key) : key);
    if (key == '#') return OnPoundKey();
    if (key == '*') return OnStarKey();
    // A digit restarts the wait even if the mask then refuses it; '#' and '*' do not.
    RestartTimeout();
    return OnDigitKey(key);
}

void CVoiceMenu::Reset() {
    // The first play counts as a try, so m_Repeat 3 means three plays in all.
    m_Try = 1;
    m_Elapsed = 0;
    m_WrongAttempts = 0;
}

void CVoiceMenu::Play() {
    LogMessage("CVoiceMenu::Play 0x%x\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pPrompt.get())));
    if (m_pPrompt) m_pPrompt->StartPlayback();
}

bool CVoiceMenu::OnTick() {
    if (PromptPlaying()) return true;
    m_Elapsed += 100;
    // The test is for equality, so the timeout has to be a multiple of 100. With 5000 it is met on
    // the 50th silent tick, and after the last try OnTimeout is called once, because the count
    // then moves past the limit.
    if (m_Elapsed != m_SelectionTimeout) return true;
    if (m_Try < m_Repeat) {
        ++m_Try;
        m_Elapsed = 0;
        OnRepeat(m_Try);
        Play();
    } else {
        OnTimeout();
    }
    return true;
}

bool CVoiceMenu::OnPoundKey() {
    return true;
}

// When PopMenu reports that there was no menu to go back to, this one starts over from its first
// try.
bool CVoiceMenu::OnStarKey() {
    StopPrompt();
    if (m_pSession != nullptr && m_pSession->PopMenu()) return true;
    Reset();
    Play();
    return true;
}

bool CVoiceMenu::OnDigitKey(char key) {
    // False lets the session offer the key to the menus below. A key in the mask without a child
    // is accepted and does nothing.
    if (!InMask(key)) return false;
    CVoiceMenu* child = Child(key);
    if (child == nullptr || m_pSession == nullptr) return true;
    StopPrompt();
    Enter(child);
    return true;
}

void CVoiceMenu::RestartTimeout() {
    m_Elapsed = 0;
}

void CVoiceMenu::OnTimeout() {
    if (m_pSession != nullptr && m_pSession->GoodByeMenu() != nullptr) {
        m_pSession->PushMenu(m_pSession->GoodByeMenu());
    }
}

// Called before the prompt is played again, with 2 for the first repeat.
void CVoiceMenu::OnRepeat(uint32_t) {}
