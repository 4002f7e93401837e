// "MSGPLAY": plays the voice messages one by one. During a message or its
// options prompt ('O' child): '1' again, '2' delete (the count goes down),
// '3' next. No messages: its 'F' child; after the last: its 'E' child.
#pragma once

#include <string>
#include <vector>

#include "agent/ivr/voice_menu.h"

class PlayVoiceMsgMenu : public CVoiceMenu {
  public:
    explicit PlayVoiceMsgMenu(std::string folder) : m_Folder(std::move(folder)) {}
    bool InterpretControl(char key) override;
    void Reset() override;
    void Play() override;

  private:
    void HandleDtmf(char key);
    void AfterKey();

    std::vector<std::string> m_Files;
    size_t m_Current = 0;
    uint32_t m_State = 0;
    uint32_t m_PlayElapsed = 0;
    std::string m_Folder;
};
