/*
 * Streams a list of WAV files through a looping buffer divided into equal blocks. PlayList opens
 * the first file and Start fills the whole buffer; after that each Refill rewrites the blocks the
 * cursor has left. FillBlock supplies the data and moves to the next file through NextFile. The
 * write offset, the silence flag and the list-done flag carry the stream from one call to the
 * next, so a new list has to go through Start, which resets them.
 */
#include "agent/ivr/playlist_sound.h"

#include <cstring>
#include <new>

#include "common/log.h"
#include "platform/win32/event.h"

// Takes over the caller's reference to the buffer, which the destructor releases. The event stays
// the caller's to close.
CPlaylistSound::CPlaylistSound(IDirectSoundBuffer* buffer, DWORD bufferSize, DWORD notifySize,
                               const WAVEFORMATEX& format, HANDLE event, std::string backgroundFile)
    : m_pDSBuffer(buffer),
      m_hNotifyEvent(event),
      m_dwDSBufferSize(bufferSize),
      m_dwNotifySize(notifySize),
      m_Format(format),
      m_BackgroundFile(std::move(backgroundFile)) {}

CPlaylistSound::~CPlaylistSound() {
    Stop();
    if (m_pDSBuffer != nullptr) m_pDSBuffer->Release();
}

HRESULT CPlaylistSound::Stop() {
    return m_pDSBuffer != nullptr ? m_pDSBuffer->Stop() : CO_E_NOTINITIALIZED;
}

bool CPlaylistSound::OpenFile(const std::string& path) {
    std::string error;
    if (!m_WaveFile.Open(path, error)) {
        LogMessage("CPlaylistSound: cannot open %s\n", path.c_str());
        return false;
    }
    const mirel::dsound::WavLayout& l = m_WaveFile.Layout();
    if (l.formatTag != WAVE_FORMAT_PCM || l.channels != m_Format.nChannels ||
        l.bitsPerSample != m_Format.wBitsPerSample || l.sampleRate != m_Format.nSamplesPerSec) {
        LogMessage("CPlaylistSound: %s is not %u-bit mono PCM at %u Hz\n", path.c_str(),
                   static_cast<unsigned>(m_Format.wBitsPerSample),
                   static_cast<unsigned>(m_Format.nSamplesPerSec));
        // Closing matters: an open file is what Start and FillBlock take as audio to play.
        m_WaveFile.Close();
        return false;
    }
    return true;
}

bool CPlaylistSound::NextFile() {
    if (m_pPlaylist == nullptr || m_NextEntry >= m_pPlaylist->size()) return false;
    m_WaveFile.Close();
    // The entry is used up even if it fails to open. The false result then ends the list in the
    // callers.
    const std::string& path = (*m_pPlaylist)[m_NextEntry++];
    if (!OpenFile(path)) return false;
    m_WaveFile.Rewind();
    // The sum of the data bytes of the files opened so far, which Refill compares with the bytes
    // played.
    m_Total += m_WaveFile.Layout().dataSize;
    m_bFillNextNotificationWithSilence = false;
    return true;
}

HRESULT CPlaylistSound::PlayList(const std::vector<std::string>* list) {
    if (m_pDSBuffer == nullptr) return CO_E_NOTINITIALIZED;
    m_pDSBuffer->Stop();
    m_Total = 0;
    // Only the pointer is kept, so the list must stay alive and unchanged until another list
    // replaces it.
    m_pPlaylist = list;
    m_NextEntry = 0;
    m_WaveFile.Close();
    // A failure needs no check here: Start sees that no file is open and plays silence.
    NextFile();
    return Start();
}

HRESULT CPlaylistSound::PlayFile(const std::string& path) {
    // Kept in a member because PlayList holds on to the address of its list.
    m_Single.assign(1, path);
    return PlayList(&m_Single);
}

HRESULT CPlaylistSound::PlayBackground() {
    return PlayFile(m_BackgroundFile);
}

void CPlaylistSound::FillBlock(uint8_t* block, DWORD size) {
    DWORD n = 0;
    if (!m_bFillNextNotificationWithSilence && m_WaveFile.IsOpen()) {
        // With 1600-byte blocks and 600 bytes left in the file, 600 are read, 1000 become silence
        // and the next file begins in the following block.
        n = m_WaveFile.Read(block, size);
        // A file ending with the block lets the next one start with the
        // next block, not after a block of silence.
        if (n < size || m_WaveFile.AtEnd()) m_bFillNextNotificationWithSilence = true;
    } else {
        m_bFillNextNotificationWithSilence = true;
    }
    // 8-bit PCM is unsigned, so its silence is the midpoint 0x80; 16-bit silence is 0.
    std::memset(block + n, m_Format.wBitsPerSample == 8 ? 0x80 : 0, size - n);
    // A file that opens next plays from the next block on.
    if (m_bFillNextNotificationWithSilence && !m_bListDone) m_bListDone = !NextFile();
}

HRESULT CPlaylistSound::Start() {
    m_bListDone = false;
    m_bFinished = false;
    // The whole buffer is filled below, so the first block to be rewritten is block 0, once the
    // cursor has left it.
    m_dwNextWriteOffset = 0;
    m_dwLastPlayPos = 0;
    m_dwPlayProgress = 0;
    m_bFillNextNotificationWithSilence = !m_WaveFile.IsOpen();
    // With nothing to play, m_Total is 0 and the first successful Refill reports the list as
    // finished.
    if (!m_WaveFile.IsOpen()) m_bListDone = true;
    m_pDSBuffer->SetCurrentPosition(0);
    // The whole buffer, block by block as the refills go on.
    void* part = nullptr;
    DWORD size = 0;
    HRESULT hr = m_pDSBuffer->Lock(0, m_dwDSBufferSize, &part, &size, nullptr, nullptr, 0);
    if (hr != DS_OK) return hr;
    for (DWORD at = 0; at < size; at += m_dwNotifySize) {
        FillBlock(static_cast<uint8_t*>(part) + at, std::min(m_dwNotifySize, size - at));
    }
    m_pDSBuffer->Unlock(part, size, nullptr, 0);
    // A notification of what played before belongs to the old stream: its
    // refill would write the new one's next block ahead of the cursor.
    if (m_hNotifyEvent != nullptr) ResetEvent(m_hNotifyEvent);
    return m_pDSBuffer->Play(0, 0, DSBPLAY_LOOPING);
}

HRESULT CPlaylistSound::Refill() {
    if (m_pDSBuffer == nullptr) return CO_E_NOTINITIALIZED;
    DWORD play = 0;
    m_pDSBuffer->GetCurrentPosition(&play, nullptr);
    // Adds the distance since the last call, across the wrap if need be: in a 32000-byte buffer,
    // going from 31000 to 1400 gives 1000 + 1400 = 2400. This holds only if calls come less than a
    // lap apart.
    m_dwPlayProgress += play >= m_dwLastPlayPos ? play - m_dwLastPlayPos
                                                : m_dwDSBufferSize - m_dwLastPlayPos + play;
    m_dwLastPlayPos = play;
    // One wake of the event can stand for several notifications (the cursor
    // passed more than one position before the session thread ran): every
    // block the cursor has left is refilled. One block per wake would leave
    // the write offset behind for good, and once it is a lap behind the
    // cursor plays the audio of the lap before.
    const DWORD playing = play - play % m_dwNotifySize;
    bool listDoneBefore = m_bListDone;
    while (m_dwNextWriteOffset != playing) {
        void* p1 = nullptr;
        void* p2 = nullptr;
        DWORD n1 = 0, n2 = 0;
        HRESULT hr = m_pDSBuffer->Lock(m_dwNextWriteOffset, m_dwNotifySize, &p1, &n1, &p2, &n2, 0);
        if (hr != DS_OK) return hr;
        // A whole block inside the buffer never wraps, so a second part means the offsets no
        // longer fit the buffer.
        if (p2 != nullptr || n2 != 0) {
            m_pDSBuffer->Unlock(p1, n1, p2, n2);
            return E_UNEXPECTED;
        }
        listDoneBefore = m_bListDone;
        FillBlock(static_cast<uint8_t*>(p1), n1);
        m_pDSBuffer->Unlock(p1, n1, nullptr, 0);
        m_dwNextWriteOffset = (m_dwNextWriteOffset + m_dwNotifySize) % m_dwDSBufferSize;
    }
    // The list must have been done before the last block was filled; the block that takes the
    // final audio does not count as the end by itself.
    if (m_bFillNextNotificationWithSilence && listDoneBefore) {
        m_bFinished = m_dwPlayProgress >= m_Total;
    }
    return DS_OK;
}

CSoundManager::~CSoundManager() {
    if (m_pDS != nullptr) m_pDS->Release();
}

HRESULT CSoundManager::Initialize(uintptr_t window, DWORD level, const DSGUID* device) {
    // Releasing the old device first allows a repeated call.
    if (m_pDS != nullptr) m_pDS->Release();
    m_pDS = nullptr;
    HRESULT hr = DirectSoundCreate(device, &m_pDS);
    if (hr != DS_OK) return hr;
    return m_pDS->SetCooperativeLevel(window, level);
}

HRESULT CSoundManager::SetPrimaryBufferFormat(DWORD channels, DWORD rate, DWORD bits) {
    if (m_pDS == nullptr) return CO_E_NOTINITIALIZED;
    // DirectSound wants size 0 and no format for the primary buffer; the format is set separately
    // below.
    DSBUFFERDESC desc{28, DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr};
    IDirectSoundBuffer* primary = nullptr;
    HRESULT hr = m_pDS->CreateSoundBuffer(&desc, &primary);
    if (hr != DS_OK) return hr;
    // Bytes per sample frame: one channel of 16 bits gives 2, and at 8000 Hz 16000 bytes per
    // second.
    const WORD align = static_cast<WORD>(channels * bits / 8);
    WAVEFORMATEX f{WAVE_FORMAT_PCM, static_cast<WORD>(channels), rate, rate * align,
                   align,           static_cast<WORD>(bits),     0};
    hr = primary->SetFormat(&f);
    primary->Release();
    return hr;
}

// Until the sound object exists, the buffer belongs to this function, so each failure after its
// creation releases it. *out is not written before the last step.
HRESULT CSoundManager::CreatePlaylistStreaming(CPlaylistSound** out, const WAVEFORMATEX* format,
                                               DWORD flags, DWORD count, DWORD size, HANDLE event,
                                               const std::string& backgroundFile) {
    if (m_pDS == nullptr) return CO_E_NOTINITIALIZED;
    if (out == nullptr || event == nullptr || format == nullptr || count == 0 || size == 0) {
        return E_INVALIDARG;
    }
    DSBUFFERDESC desc{28, flags | DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2,
                      count * size, 0, const_cast<WAVEFORMATEX*>(format)};
    IDirectSoundBuffer* buffer = nullptr;
    HRESULT hr = m_pDS->CreateSoundBuffer(&desc, &buffer);
    if (hr != DS_OK) return hr;
    std::vector<DSBPOSITIONNOTIFY> positions;
    try {
        positions.resize(count);
    } catch (const std::bad_alloc&) {
        buffer->Release();
        return E_OUTOFMEMORY;
    }
    // The last byte of each block: 1599, 3199 and so on for 1600-byte blocks. All positions share
    // one event, so a wake does not tell which was passed.
    for (DWORD i = 0; i < count; ++i) positions[i] = {(i + 1) * size - 1, event};
    IDirectSoundNotify* notify = nullptr;
    hr = buffer->QueryNotify(&notify);
    if (hr == DS_OK) {
        hr = notify->SetNotificationPositions(count, positions.data());
        notify->Release();
    }
    if (hr != DS_OK) {
        buffer->Release();
        return hr;
    }
    *out = new (std::nothrow)
        CPlaylistSound(buffer, count * size, size, *format, event, backgroundFile);
    if (*out == nullptr) {
        buffer->Release();
        return E_OUTOFMEMORY;
    }
    return DS_OK;
}
