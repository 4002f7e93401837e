// The simple voice-menu kinds: information, child, good-bye, the action
// kinds (softphone mail, deleting files), the delete confirmation, line
// attach and greeting listen.
#pragma once

#include <string>

#include "agent/ivr/voice_menu.h"

// "INFO": once its prompt has ended it removes itself; every key and tick
// stops here while it is the last menu.
class InfoMenu : public CVoiceMenu {
  public:
    bool InterpretControl(char key) override;
};

// "GMLISTEN": plays the user's greeting when there is one, else the prompt.
class GreetingListenMenu : public InfoMenu {
  public:
    explicit GreetingListenMenu(std::string greetingFile)
        : m_GreetingFile(std::move(greetingFile)) {}
    void Play() override;

  private:
    std::string m_GreetingFile;
};

// "CHILD": plays its prompt and leaves keys and timing to its parent.
class ChildMenu : public CVoiceMenu {
  public:
    bool InterpretControl(char key) override;
};

// "BYE": ends the IVR once its prompt has played.
class ByeMenu : public CVoiceMenu {
  public:
    bool InterpretControl(char key) override;
    void Reset() override;

  private:
    bool m_bDone = false;
};

// One action on the first tick or key after the menu was entered, then back
// to the parent once the prompt has ended.
class ActionMenu : public CVoiceMenu {
  public:
    bool InterpretControl(char key) override;
    void Reset() override;
    virtual void Action() {}

  private:
    bool m_bDone = false;
};

// "SPMAIL": hands the call to the softphone's voice mail.
class SoftphoneMailMenu : public ActionMenu {
  public:
    void Action() override;
};

// "DELALLVM": every "vm*.wav" of the voice-mail folder, and the count to 0;
// "DELGM": the greeting file alone.
class DeleteFilesMenu : public ActionMenu {
  public:
    DeleteFilesMenu(std::string folder, std::string pattern)
        : m_Folder(std::move(folder)), m_Pattern(std::move(pattern)) {}
    explicit DeleteFilesMenu(std::string singleFile) : m_SingleFile(std::move(singleFile)) {}
    void Action() override;

  private:
    std::string m_Folder;
    std::string m_Pattern;
    std::string m_SingleFile;
};

// "VMDELCONFIRM": asks before deleting all voice messages; with none, its
// 'F' child at once.
class DeleteConfirmMenu : public CVoiceMenu {
  public:
    explicit DeleteConfirmMenu(std::string pattern) : m_Pattern(std::move(pattern)) {}
    void Play() override;
    bool OnDigitKey(char key) override;

  private:
    std::string m_Pattern;
};

// "LINEATTACH": asks the state machine to attach the line once the prompt
// has ended.
class LineAttachMenu : public CVoiceMenu {
  public:
    bool InterpretControl(char key) override;
    void Reset() override;

  private:
    bool m_bDone = false;
};

// The files matching pattern (a folder, "\" and a name with '*' and '?'),
// as full paths in the order the directory search gives them.
std::vector<std::string> ListFiles(const std::string& pattern);
