// The recording voice-menu kinds: a voice message ("MSGREC"), the
// answering-machine greeting ("GMREC") and a reminder (built by the session
// for the reminder context). Once the prompt has played they record the
// caller into a file for their recording time, or until '#'.
#pragma once

#include <ctime>
#include <string>

#include "agent/ivr/voice_menu.h"

// "vm" or "vr" names: folder + "\" + prefix + the local time as year (4
// digits), month, day, hour, minute, second (2 digits each) + ".wav"; when
// that file exists, "__2", "__3"... before ".wav" (at most 999 tries; empty
// when every one is taken).
std::string FreeVoiceFileName(const std::string& folder, const char* prefix, const std::tm& when);

class RecordVoiceMsgMenu : public CVoiceMenu {
  public:
    // greeting: 1 for the greeting kind (no message counted).
    RecordVoiceMsgMenu(std::string folder, uint32_t greeting)
        : m_Folder(std::move(folder)), m_Greeting(greeting) {}
    void Reset() override;
    bool OnTick() override;
    bool OnPoundKey() override;
    bool OnStarKey() override { return true; }
    bool OnDigitKey(char) override { return true; }

    // The recording's file; empty when none can be named.
    virtual std::string BuildTargetFileName();
    virtual void OnRecordingFinished();
    // Sent when the recording begins.
    virtual void OnRecordingBegins(const std::string& file);

  protected:
    uint32_t m_State = 0;
    uint32_t m_RecordingTime = 0;
    std::string m_Folder;
    uint32_t m_Greeting;
};

class RecordGreetingMenu : public RecordVoiceMsgMenu {
  public:
    RecordGreetingMenu(std::string folder, bool keepOnPound)
        : RecordVoiceMsgMenu(std::move(folder), 1), m_bKeepOnPound(keepOnPound) {}
    ~RecordGreetingMenu() override;
    std::string BuildTargetFileName() override;
    void OnRecordingFinished() override;

  private:
    bool MoveToGreeting();

    bool m_bGreetingKept = false;
    bool m_bKeepOnPound;
};

class RecordReminderMsgMenu : public RecordVoiceMsgMenu {
  public:
    explicit RecordReminderMsgMenu(std::string folder) : RecordVoiceMsgMenu(std::move(folder), 0) {}
    std::string BuildTargetFileName() override;
    void OnRecordingFinished() override;
    void OnRecordingBegins(const std::string& file) override;
};

// The local time now.
std::tm LocalTimeNow();
