// CPrompt: the files a voice menu plays, in order, handed to the session's
// one playback channel. Stopping a prompt, and deleting one, plays the
// background file once.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/handle_table.h"

class CPlaylistSound;

class CPrompt {
  public:
    // channel may be null (a session without playback): nothing plays and
    // the prompt never counts as playing.
    CPrompt(CPlaylistSound* channel, HANDLE event);
    virtual ~CPrompt();
    CPrompt(const CPrompt&) = delete;
    CPrompt& operator=(const CPrompt&) = delete;

    bool AddFileToPlayAtBack(const std::string& name);
    void StartPlayback();
    void Stop();
    bool IsPlaying() const;
    void PlayFile(const std::string& path);
    const std::vector<std::string>& Files() const { return m_Files; }

  private:
    std::vector<std::string> m_Files;
    CPlaylistSound* m_pChannel;
    [[maybe_unused]] HANDLE m_hEvent;  // the session's playback event, kept as given
};
