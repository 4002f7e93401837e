/*
 * Passes a prompt's files to a playback channel it does not own, and does nothing without one.
 */
#include "agent/ivr/prompt.h"

#include "agent/ivr/playlist_sound.h"
#include "common/log.h"

CPrompt::CPrompt(CPlaylistSound* channel, HANDLE event) : m_pChannel(channel), m_hEvent(event) {}

CPrompt::~CPrompt() {
    // The channel may still point at m_Files, so it is switched away before that list is
    // destroyed.
    Stop();
}

bool CPrompt::AddFileToPlayAtBack(const std::string& name) {
    m_Files.push_back(name);
    return true;
}

void CPrompt::StartPlayback() {
    LogMessage("CPrompt::StartPlayback\n");
    if (m_pChannel != nullptr) m_pChannel->PlayList(&m_Files);
}

void CPrompt::Stop() {
    if (m_pChannel != nullptr) m_pChannel->PlayBackground();
}

bool CPrompt::IsPlaying() const {
    // This is the channel's state, so sound started by another prompt counts too.
    return m_pChannel != nullptr && !m_pChannel->IsFinished();
}

void CPrompt::PlayFile(const std::string& path) {
    if (m_pChannel != nullptr) m_pChannel->PlayFile(path);
}
