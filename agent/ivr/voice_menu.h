// CVoiceMenu: one node of the IVR's menu tree. It plays its prompt, waits
// for keys, repeats itself, moves the caller to a child, back to its parent
// or to the good-bye menu. The session feeds the last menu of its path a
// tick (key 0) every 100 ms and every DTMF key; a menu that refuses one lets
// the session offer it to the menus below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "agent/ivr/prompt.h"
#include "protocol/imm.h"

class CVoiceMenu;

// A request of the IVR: type 7, message, Str1's Context; all else zero.
IMM IvrRequest(uint32_t message, uint32_t context);

// What a menu asks of its session (CIvrStateMachine implements it): the
// menu path, a prompt on the session's channel, the caller's recording,
// requests to the IVR manager and the count of waiting messages. The menus
// reach the session only through it, so they sit below the session that
// builds them.
class IMenuSession {
  public:
    virtual ~IMenuSession() = default;
    virtual CVoiceMenu* LastMenu() const = 0;
    virtual void PushMenu(CVoiceMenu* menu) = 0;
    virtual bool PopMenu() = 0;
    virtual void PlayCurrentMenu() = 0;
    virtual void SetLockedMenu(CVoiceMenu* menu) = 0;
    // A telephone key as lines may show it ('x' for a PIN's digit).
    virtual char KeyForLog(char key) const = 0;
    virtual CVoiceMenu* GoodByeMenu() const = 0;
    // An empty prompt on the session's channel (for menus that play one
    // file alone).
    virtual std::unique_ptr<CPrompt> NewPrompt() = 0;
    // The caller's audio into a WAV file (mustBeNew: never over an existing
    // one), and the end of that recording.
    virtual void RecordCallerToFile(const char* fileName, bool mustBeNew) = 0;
    virtual void StopRecordingCaller() = 0;
    virtual void SendToManager(IMM* imm) = 0;
    virtual void EndSession(const IMM* imm) = 0;
    // One more waiting message; one less (all: none left).
    virtual void IncrementMessageCount() = 0;
    virtual void DecrementMessageCount(bool all) = 0;
};

// The keys a mask admits: characters, '-' between two of them standing for
// every character between; ',' and ' ' separate; a '-' at either end is
// dropped.
std::string ParseMask(const char* text);

class CVoiceMenu {
  public:
    CVoiceMenu();
    virtual ~CVoiceMenu();
    CVoiceMenu(const CVoiceMenu&) = delete;
    CVoiceMenu& operator=(const CVoiceMenu&) = delete;

    virtual bool InterpretControl(char key);
    virtual void Reset();
    virtual void Play();
    virtual bool OnTick();
    virtual bool OnPoundKey();
    virtual bool OnStarKey();
    virtual bool OnDigitKey(char key);
    virtual void RestartTimeout();
    virtual void OnTimeout();
    virtual void OnRepeat(uint32_t tryNumber);

    // What the session fills in from the menu file.
    void SetSession(IMenuSession* session) { m_pSession = session; }
    void SetMask(const std::string& parsed) { m_Mask = parsed; }
    void SetPrompt(std::unique_ptr<CPrompt> prompt) { m_pPrompt = std::move(prompt); }
    // Takes the child; false (child freed) when the key has one already.
    bool AddChild(char key, std::unique_ptr<CVoiceMenu> child);

    uint32_t m_SelectionTimeout = 5000;
    uint32_t m_Elapsed = 0;
    uint32_t m_Repeat = 3;
    uint32_t m_Try = 1;
    uint32_t m_WrongAttempts = 0;

    const std::string& Mask() const { return m_Mask; }
    CPrompt* Prompt() const { return m_pPrompt.get(); }
    CVoiceMenu* Child(char key) const;
    // The child of key, else of its lower-case form.
    CVoiceMenu* ChildEither(char upper) const;
    size_t ChildCount() const { return m_Children.size(); }

  protected:
    bool PromptPlaying() const { return m_pPrompt && m_pPrompt->IsPlaying(); }
    void StopPrompt();
    // Plays one file alone in place of the prompt.
    void PlayAlone(const std::string& path);
    bool InMask(char key) const { return m_Mask.find(key) != std::string::npos; }
    bool IsLast() const;
    // Pushes child on the session's path unless it is the last menu there.
    void Enter(CVoiceMenu* child);

    std::string m_Mask;
    std::unique_ptr<CPrompt> m_pPrompt;
    std::map<char, std::unique_ptr<CVoiceMenu>> m_Children;
    IMenuSession* m_pSession = nullptr;
};
