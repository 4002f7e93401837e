/*
 * Records a caller's voice into a WAV file, one step of m_State at a time as the session delivers
 * its ticks. State 0 waits for the prompt to start, 1 for it to end, 2 records, 3 finishes and 4
 * rests. RecordVoiceMsgMenu runs these steps for the whole family; the greeting and reminder menus
 * replace the file name, the finish and, for reminders, the notice sent at the start. The greeting
 * is recorded under a temporary name and takes the place of the user's greeting when the recording
 * is finished or, depending on m_bKeepOnPound, when the menu is destroyed.
 */
#include "agent/ivr/record_menus.h"

#include <cstdio>
#include <cstring>

#include "agent/recording_names.h"
#include "common/file_utils.h"
#include "common/log.h"
#include "platform/win32/file_system.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

std::tm LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

// tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 are written as 202401.
std::string FreeVoiceFileName(const std::string& folder, const char* prefix, const std::tm& when) {
    char stem[64];
    std::snprintf(stem, sizeof stem, "%s%04d%02d%02d%02d%02d%02d", prefix, when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    const std::string base = folder + "\\" + stem;
    for (int attempt = 1; attempt <= 999; ++attempt) {
        const std::string name = NumberedFileName(base, ".wav", attempt);
        // A failed attribute query counts as a free name. Nothing is reserved here; the file comes
        // into being when the recording starts.
        if (GetFileAttributesA(name.c_str()) == INVALID_FILE_ATTRIBUTES) return name;
    }
    return "";
}

// The base's try and elapsed counters stay as they are, because this class's OnTick does not use
// them.
void RecordVoiceMsgMenu::Reset() {
    m_State = 0;
    m_RecordingTime = 0;
}

std::string RecordVoiceMsgMenu::BuildTargetFileName() {
    CreateDirectoryPath(m_Folder.c_str());
    return FreeVoiceFileName(m_Folder, "vm", LocalTimeNow());
}

// The message is counted when its recording starts, not when it ends. The reminder replaces this
// method without calling it, so a reminder is not counted.
void RecordVoiceMsgMenu::OnRecordingBegins(const std::string&) {
    if (m_pSession == nullptr) return;
    if (m_Greeting == 0) m_pSession->IncrementMessageCount();
    IMM imm = IvrRequest(IVR_SET_TIMEOUT_FOR_LEAVE_MESSAGE_MODE, IVR_CX_NOTICE);
    m_pSession->SendToManager(&imm);
}

bool RecordVoiceMsgMenu::OnTick() {
    switch (m_State) {
        // The prompt must be seen playing before state 1 waits for its end; otherwise a prompt
        // that has not started yet would pass for one that is over.
        case 0:
            if (PromptPlaying()) m_State = 1;
            // A menu without a prompt has played it at once.
            if (!m_pPrompt) m_State = 1;
            break;
        case 1: {
            if (PromptPlaying()) break;
            const std::string file = BuildTargetFileName();
            OnRecordingBegins(file);
            if (m_pSession != nullptr && !file.empty()) {
                // A voice message or reminder must not overwrite a file, while a greeting may
                // replace the temporary file of an earlier try.
                m_pSession->RecordCallerToFile(file.c_str(), m_Greeting == 0);
            }
            m_State = 2;
            break;
        }
        case 2:
            // A tick stands for 100 ms. With the default limit of 5000 the 51st tick gives 5100
            // and stops the recording; the tick after that runs state 3.
            m_RecordingTime += 100;
            if (m_RecordingTime > m_SelectionTimeout) {
                if (m_pSession != nullptr) m_pSession->StopRecordingCaller();
                m_State = 3;
            }
            break;
        case 3:
            OnRecordingFinished();
            break;
        default:
            break;
    }
    return true;
}

// '#' has an effect only while recording. It stops the recording as the time limit does and leaves
// the finish to the next tick, so both ways end through OnRecordingFinished.
bool RecordVoiceMsgMenu::OnPoundKey() {
    if (m_State == 2) {
        if (m_pSession != nullptr) m_pSession->StopRecordingCaller();
        m_State = 3;
    }
    return true;
}

void RecordVoiceMsgMenu::OnRecordingFinished() {
    m_State = 4;  // once
    if (m_pSession != nullptr) m_pSession->EndSession(nullptr);
}

std::string RecordGreetingMenu::BuildTargetFileName() {
    CreateDirectoryPath(m_Folder.c_str());
    return m_Folder + "\\GreetingTmp.wav";
}

bool RecordGreetingMenu::MoveToGreeting() {
    const std::string from = m_Folder + "\\GreetingTmp.wav";
    const std::string to = m_Folder + "\\UserAMGreeting.wav";
    if (GetFileAttributesA(from.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    // MoveFileA does not replace an existing file, so the previous greeting has to go first.
    DeleteFileA(to.c_str());
    if (!MoveFileA(from.c_str(), to.c_str())) {
        LogMessage("Cannot move(rename) file %s to %s\n", from.c_str(), to.c_str());
        return false;
    }
    m_bGreetingKept = true;
    return true;
}

void RecordGreetingMenu::OnRecordingFinished() {
    m_State = 4;
    MoveToGreeting();
    if (m_pSession != nullptr) m_pSession->PopMenu();
}

// Settles a recording cut short before state 3, such as a call that ends in the middle: it becomes
// the greeting when m_bKeepOnPound is false and is deleted when it is true. After a normal finish
// the temporary file has already been moved, so MoveToGreeting finds nothing to do.
RecordGreetingMenu::~RecordGreetingMenu() {
    if (!m_bKeepOnPound) MoveToGreeting();
    if (!m_bGreetingKept) {
        const std::string tmp = m_Folder + "\\GreetingTmp.wav";
        if (GetFileAttributesA(tmp.c_str()) != INVALID_FILE_ATTRIBUTES &&
            !DeleteFileA(tmp.c_str())) {
            LogMessage("Cannot delete file %s\n", tmp.c_str());
        }
    }
}

std::string RecordReminderMsgMenu::BuildTargetFileName() {
    CreateDirectoryPath(m_Folder.c_str());
    return FreeVoiceFileName(m_Folder, "vr", LocalTimeNow());
}

void RecordReminderMsgMenu::OnRecordingBegins(const std::string& file) {
    if (m_pSession == nullptr) return;
    IMM imm = IvrRequest(IVR_MESSAGE_RECORDING_BEGAN, IVR_CX_NOTICE);
    // IvrRequest starts from a zeroed IMM, so copying at most one byte less than Data holds leaves
    // a terminating zero even when the path is cut.
    std::strncpy(reinterpret_cast<char*>(imm.Data), file.c_str(), sizeof imm.Data - 1);
    m_pSession->SendToManager(&imm);
}

void RecordReminderMsgMenu::OnRecordingFinished() {
    m_State = 4;
    if (m_pSession == nullptr) return;
    IMM imm = IvrRequest(IVR_MESSAGE_RECORDED, 0);
    m_pSession->EndSession(&imm);
}
