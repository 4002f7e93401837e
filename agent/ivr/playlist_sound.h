// The IVR's playback channel: a looping DirectSound buffer on the IVR's
// playback device, refilled block by block from a list of WAV files on its
// position notifications (CPlaylistSound), made by the session's sound
// manager (CSoundManager). Starting a list replaces what played; a stopped
// prompt plays the background file once.
//
// A file that is not 16-bit mono PCM at the channel's rate cannot be opened
// (logged), like a missing one: the list ends before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dsound/dsound.h"
#include "platform/dsound/wav_reader.h"

class CPlaylistSound {
  public:
    CPlaylistSound(IDirectSoundBuffer* buffer, DWORD bufferSize, DWORD notifySize,
                   const WAVEFORMATEX& format, HANDLE event, std::string backgroundFile);
    ~CPlaylistSound();
    CPlaylistSound(const CPlaylistSound&) = delete;
    CPlaylistSound& operator=(const CPlaylistSound&) = delete;

    HRESULT PlayList(const std::vector<std::string>* list);
    HRESULT PlayFile(const std::string& path);
    HRESULT PlayBackground();
    HRESULT Stop();
    bool IsFinished() const { return m_bFinished; }
    bool NextFile();
    // A wake of the position notifications' event: refills every block the
    // play cursor has left since the last refill.
    HRESULT Refill();

  private:
    HRESULT Start();
    bool OpenFile(const std::string& path);
    void FillBlock(uint8_t* block, DWORD size);

    IDirectSoundBuffer* m_pDSBuffer;
    HANDLE m_hNotifyEvent;
    DWORD m_dwDSBufferSize;
    DWORD m_dwNotifySize;
    WAVEFORMATEX m_Format;
    mirel::dsound::WavReader m_WaveFile;
    DWORD m_dwNextWriteOffset = 0;
    DWORD m_dwLastPlayPos = 0;
    uint64_t m_dwPlayProgress = 0;
    bool m_bFillNextNotificationWithSilence = false;

    const std::vector<std::string>* m_pPlaylist = nullptr;
    size_t m_NextEntry = 0;
    bool m_bFinished = true;
    bool m_bListDone = true;
    uint64_t m_Total = 0;
    std::string m_BackgroundFile;
    std::vector<std::string> m_Single;
};

class CSoundManager {
  public:
    CSoundManager() = default;
    ~CSoundManager();
    CSoundManager(const CSoundManager&) = delete;
    CSoundManager& operator=(const CSoundManager&) = delete;

    HRESULT Initialize(uintptr_t window, DWORD level, const DSGUID* device);
    HRESULT SetPrimaryBufferFormat(DWORD channels, DWORD rate, DWORD bits);
    HRESULT CreatePlaylistStreaming(CPlaylistSound** out, const WAVEFORMATEX* format, DWORD flags,
                                    DWORD count, DWORD size, HANDLE event,
                                    const std::string& backgroundFile);

  private:
    IDirectSound* m_pDS = nullptr;
};
