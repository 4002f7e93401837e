/*
 * Steps through the voice messages of a folder as a state machine. Play lists the files and
 * InterpretControl advances m_State: 0 waits for the menu's own prompt to start, 1 starts the
 * current message, 2 listens to it, 3 waits in the options menu, 4 goes to the end menu and 5
 * leaves. HandleDtmf changes the list or the position, and AfterKey must follow it to choose
 * between the next message and the end.
 */
#include "agent/ivr/play_voice_msg_menu.h"

#include "agent/ivr/simple_menus.h"
#include "common/log.h"
#include "platform/win32/file_system.h"

// Play does nothing unless m_State is 0, so this is what allows a new listing of the folder.
void PlayVoiceMsgMenu::Reset() {
    m_State = 0;
    m_PlayElapsed = 0;
    m_Files.clear();
    m_Current = 0;
}

void PlayVoiceMsgMenu::Play() {
    if (m_State != 0) return;
    m_Files = ListFiles(m_Folder + "\\vm*.wav");
    m_Current = 0;
    if (!m_Files.empty()) {
        CVoiceMenu::Play();
        return;
    }
    CVoiceMenu* child = ChildEither('F');
    // The child is not pushed a second time when it is already the last menu.
    if (child != nullptr && m_pSession != nullptr && m_pSession->LastMenu() != child) {
        m_pSession->PushMenu(child);
        m_pSession->PlayCurrentMenu();
    }
    m_State = 5;
}

void PlayVoiceMsgMenu::HandleDtmf(char key) {
    if (m_Current >= m_Files.size()) return;
    if (key == '1') return;  // the current message again
    if (key == '2') {
        const std::string& file = m_Files[m_Current];
        LogMessage("PlayVoiceMsgMenu::HandleDtmf: deleting voice message %s\n", file.c_str());
        if (DeleteFileA(file.c_str())) {
            if (m_pSession != nullptr) m_pSession->DecrementMessageCount(false);
            // The index stays and now names the following message: deleting at index 1 of three
            // leaves index 1 on the former third. If the deletion fails, the same message comes up
            // again.
            m_Files.erase(m_Files.begin() + static_cast<long>(m_Current));
        }
        return;
    }
    if (key == '3') ++m_Current;
}

void PlayVoiceMsgMenu::AfterKey() {
    m_State = m_Current >= m_Files.size() ? 4 : 1;
}

bool PlayVoiceMsgMenu::InterpretControl(char key) {
    if (key == '*') {
        StopPrompt();
        CVoiceMenu::OnStarKey();
        return true;
    }
    const bool isKey = key == '1' || key == '2' || key == '3';
    switch (m_State) {
        case 0:
            // State 1 waits for silence, so the prompt must first be seen playing; otherwise the
            // message could start before it. Without a prompt there is nothing to wait for.
            if (PromptPlaying()) m_State = 1;
            if (!m_pPrompt) m_State = 1;
            break;
        case 1:
            if (!PromptPlaying() && m_Current < m_Files.size()) {
                PlayAlone(m_Files[m_Current]);
                m_State = 2;
            }
            break;
        case 2:
            if (PromptPlaying()) {
                if (isKey) {
                    StopPrompt();
                    HandleDtmf(key);
                    AfterKey();
                }
                break;
            }
            if (CVoiceMenu* options = Child('O'); options != nullptr && m_pSession != nullptr) {
                m_PlayElapsed = 0;
                m_State = 3;
                m_pSession->PushMenu(options);
            }
            break;
        case 3:
            if (key == 0) {
                // Each call without a key counts as 100 towards the options menu's timeout. With a
                // timeout of 500, the fifth such call moves on to the next message.
                m_PlayElapsed += 100;
                CVoiceMenu* last = m_pSession != nullptr ? m_pSession->LastMenu() : nullptr;
                if (last != nullptr && m_PlayElapsed >= last->m_SelectionTimeout) {
                    ++m_Current;
                    AfterKey();
                    m_pSession->PopMenu();
                    m_PlayElapsed = 0;
                }
            } else if (isKey && m_pSession != nullptr) {
                // The prompt is stopped before the pop, since afterwards LastMenu would return
                // another menu.
                if (CVoiceMenu* last = m_pSession->LastMenu(); last != nullptr && last->Prompt()) {
                    last->Prompt()->Stop();
                }
                if (!IsLast()) m_pSession->PopMenu();
                m_PlayElapsed = 0;
                HandleDtmf(key);
                AfterKey();
            }
            break;
        case 4:
            if (CVoiceMenu* end = ChildEither('E');
                end != nullptr && m_pSession != nullptr && m_pSession->LastMenu() != end) {
                StopPrompt();
                m_pSession->PushMenu(end);
                m_pSession->PlayCurrentMenu();
            }
            m_State = 5;
            break;
        case 5:
            // Each call pops one menu. When none can be popped, the goodbye menu follows and the
            // state is cleared.
            if (m_pSession != nullptr && !m_pSession->PopMenu()) {
                if (m_pSession->GoodByeMenu() != nullptr) {
                    m_pSession->PushMenu(m_pSession->GoodByeMenu());
                }
                Reset();
            }
            break;
        default:
            break;
    }
    return true;
}
