/*
 * Small menus that mostly act without waiting for a choice. Several replace InterpretControl as a
 * whole, so ticks and keys alike lead to the same question, whether the prompt has ended, and then
 * to leaving the menu or ending the session. Where an effect must not be repeated by later ticks,
 * m_bDone guards it until Reset clears it. ListFiles serves both the deletion of messages and the
 * question that comes before it.
 */
#include "agent/ivr/simple_menus.h"

#include <algorithm>

#include "common/log.h"
#include "platform/win32/file_system.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

namespace {

// Opening the file tests that it can be read, not merely that it exists.
bool CanRead(const std::string& path) {
    std::string local;
    if (!mirel::win32::MapPath(path.c_str(), &local)) return false;
    std::FILE* f = std::fopen(local.c_str(), "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

}  // namespace

std::vector<std::string> ListFiles(const std::string& pattern) {
    std::vector<std::string> files;
    const size_t sep = pattern.find_last_of("\\/");
    // The separator stays with the folder: "C:\vm\vm*.wav" gives "C:\vm\", ready to be put before
    // each found name. A pattern without a separator gives bare names.
    const std::string folder = sep == std::string::npos ? "" : pattern.substr(0, sep + 1);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return files;
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            files.push_back(folder + data.cFileName);
        }
    } while (FindNextFileA(find, &data));
    FindClose(find);
    // By name: the directory's own order is no order, and the names carry
    // the time they were recorded, so messages play oldest first.
    std::sort(files.begin(), files.end());
    return files;
}

bool InfoMenu::InterpretControl(char) {
    if (!PromptPlaying() && m_pSession != nullptr) m_pSession->PopMenu();
    return true;
}

// The file is looked for at each play, so a greeting recorded since the last visit is heard.
// PlayAlone plays it through m_pPrompt, which lets InfoMenu wait for its end as for an ordinary
// prompt.
void GreetingListenMenu::Play() {
    if (CanRead(m_GreetingFile)) {
        PlayAlone(m_GreetingFile);
    } else {
        CVoiceMenu::Play();
    }
}

// Ticks are held back while the prompt plays, so the parent's timeout does not run under it. Keys
// are refused at any time and so reach the parent.
bool ChildMenu::InterpretControl(char key) {
    return key == 0 && PromptPlaying();
}

bool ByeMenu::InterpretControl(char) {
    if (!PromptPlaying() && !m_bDone && m_pSession != nullptr) {
        // Set before the call, so that a tick arriving while the session ends does not end it
        // twice.
        m_bDone = true;
        m_pSession->EndSession(nullptr);
    }
    return true;
}

void ByeMenu::Reset() {
    CVoiceMenu::Reset();
    m_bDone = false;
}

// The action does not wait for the prompt: it runs on the first call, and later calls wait for the
// prompt to end before going back.
bool ActionMenu::InterpretControl(char) {
    if (!m_bDone) {
        Action();
        m_bDone = true;
    }
    if (!PromptPlaying() && m_pSession != nullptr) m_pSession->PopMenu();
    return true;
}

void ActionMenu::Reset() {
    m_bDone = false;
}

void SoftphoneMailMenu::Action() {
    if (m_pSession == nullptr) return;
    IMM imm = IvrRequest(IVR_CM_GOTO_VOICE_MAIL, IVR_CX_NOTICE);
    m_pSession->EndSession(&imm);
}

void DeleteFilesMenu::Action() {
    if (!m_SingleFile.empty()) {
        LogMessage("Deleting Wav File %s\n", m_SingleFile.c_str());
        DeleteFileA(m_SingleFile.c_str());
        return;
    }
    // The list is complete before the first deletion, so the directory search does not run over a
    // folder that is changing.
    for (const std::string& file : ListFiles(m_Folder + "\\" + m_Pattern)) {
        LogMessage("Deleting Wav File %s\n", file.c_str());
        DeleteFileA(file.c_str());
    }
    if (m_pSession != nullptr) m_pSession->DecrementMessageCount(true);
}

// m_Pattern is a full path here, unlike in DeleteFilesMenu, which joins it to a folder.
void DeleteConfirmMenu::Play() {
    if (!ListFiles(m_Pattern).empty()) {
        CVoiceMenu::Play();
        return;
    }
    CVoiceMenu* child = ChildEither('F');
    if (child == nullptr || m_pSession == nullptr || m_pSession->LastMenu() == child) return;
    // This menu leaves the path before its child enters, so leaving the child leads to the parent
    // and not back to the question.
    m_pSession->PopMenu();
    m_pSession->PushMenu(child);
    m_pSession->PlayCurrentMenu();
}

bool DeleteConfirmMenu::OnDigitKey(char key) {
    // Other keys are swallowed, so the menus below do not act on them while the question is open.
    if (key != '1' && key != '2') return true;
    if (m_pSession != nullptr) m_pSession->PopMenu();
    return CVoiceMenu::OnDigitKey(key);
}

bool LineAttachMenu::InterpretControl(char) {
    if (!PromptPlaying() && !m_bDone && m_pSession != nullptr) {
        IMM imm = IvrRequest(IVR_CM_CONNECT_TO, 7);
        m_pSession->EndSession(&imm);
        m_bDone = true;
    }
    return true;
}

// The base counters need no reset, since InterpretControl here does not reach the base's OnTick.
void LineAttachMenu::Reset() {
    m_bDone = false;
}
