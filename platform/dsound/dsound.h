// DirectSound playback and capture as the IVR uses them: device objects on
// a device GUID (audio_device_table.h; the row's back end decides what the
// device hears and where its playback goes, audio_back_end.h), buffers with
// cursors, two-part locks and position notifications (stream_buffer.h).
//
// Objects are counted references: Release frees the object with its last
// reference; a buffer keeps its device's back end alive. The primary
// buffer only takes its format. Buffers are never lost.
#pragma once

#include <cstdint>

#include "platform/dsound/dsound_enum.h"
#include "platform/win32/handle_table.h"
#include "platform/winbase/windows_types.h"

using HRESULT = long;

constexpr HRESULT DS_OK = 0;
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT DSERR_INVALIDPARAM = static_cast<HRESULT>(0x80070057);
constexpr HRESULT DSERR_INVALIDCALL = static_cast<HRESULT>(0x88780032);
constexpr HRESULT DSERR_BADFORMAT = static_cast<HRESULT>(0x88780064);
constexpr HRESULT DSERR_NODRIVER = static_cast<HRESULT>(0x88780078);

constexpr WORD WAVE_FORMAT_PCM = 1;

struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};

constexpr DWORD DSBCAPS_PRIMARYBUFFER = 0x00000001;
constexpr DWORD DSBCAPS_CTRLPOSITIONNOTIFY = 0x00000100;
constexpr DWORD DSBCAPS_GLOBALFOCUS = 0x00008000;
constexpr DWORD DSBCAPS_GETCURRENTPOSITION2 = 0x00010000;
constexpr DWORD DSSCL_PRIORITY = 2;
constexpr DWORD DSBPLAY_LOOPING = 1;
constexpr DWORD DSCBSTART_LOOPING = 1;
constexpr DWORD DSBLOCK_ENTIREBUFFER = 2;
constexpr DWORD DSBSTATUS_PLAYING = 1;
constexpr DWORD DSBSTATUS_BUFFERLOST = 2;
constexpr DWORD DSBSTATUS_LOOPING = 4;
constexpr DWORD DSBPN_OFFSETSTOP = 0xFFFFFFFF;

struct DSBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    WAVEFORMATEX* lpwfxFormat;
};
using DSCBUFFERDESC = DSBUFFERDESC;

struct DSBPOSITIONNOTIFY {
    DWORD dwOffset;
    HANDLE hEventNotify;
};

class IDirectSoundNotify {
  public:
    // Events for cursor offsets (each below the buffer size); only while
    // the buffer is stopped.
    virtual HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) = 0;
    virtual DWORD Release() = 0;

  protected:
    virtual ~IDirectSoundNotify() = default;
};

class IDirectSoundBuffer {
  public:
    virtual HRESULT GetCurrentPosition(DWORD* play, DWORD* write) = 0;
    virtual HRESULT Lock(DWORD offset, DWORD bytes, void** part1, DWORD* size1, void** part2,
                         DWORD* size2, DWORD flags) = 0;
    virtual HRESULT Unlock(void* part1, DWORD size1, void* part2, DWORD size2) = 0;
    virtual HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT SetCurrentPosition(DWORD offset) = 0;
    virtual HRESULT GetStatus(DWORD* status) = 0;
    virtual HRESULT Restore() = 0;
    virtual HRESULT SetFormat(const WAVEFORMATEX* format) = 0;
    // The buffer's notification interface (a further reference).
    virtual HRESULT QueryNotify(IDirectSoundNotify** notify) = 0;
    virtual DWORD Release() = 0;

  protected:
    virtual ~IDirectSoundBuffer() = default;
};

class IDirectSound {
  public:
    virtual HRESULT SetCooperativeLevel(uintptr_t window, DWORD level) = 0;
    virtual HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** buffer) = 0;
    virtual DWORD Release() = 0;

  protected:
    virtual ~IDirectSound() = default;
};

class IDirectSoundCaptureBuffer {
  public:
    // Capture position and read position (the same here: every byte up to
    // the cursor is ready).
    virtual HRESULT GetCurrentPosition(DWORD* capture, DWORD* read) = 0;
    virtual HRESULT Lock(DWORD offset, DWORD bytes, void** part1, DWORD* size1, void** part2,
                         DWORD* size2, DWORD flags) = 0;
    virtual HRESULT Unlock(void* part1, DWORD size1, void* part2, DWORD size2) = 0;
    virtual HRESULT Start(DWORD flags) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT QueryNotify(IDirectSoundNotify** notify) = 0;
    virtual DWORD Release() = 0;

  protected:
    virtual ~IDirectSoundCaptureBuffer() = default;
};

class IDirectSoundCapture {
  public:
    virtual HRESULT CreateCaptureBuffer(const DSCBUFFERDESC* desc,
                                        IDirectSoundCaptureBuffer** buffer) = 0;
    virtual DWORD Release() = 0;

  protected:
    virtual ~IDirectSoundCapture() = default;
};

// The device of guid (null or zero: the default device); DSERR_NODRIVER
// when there is no such device or its back end cannot be opened.
HRESULT DirectSoundCreate(const DSGUID* guid, IDirectSound** out);
HRESULT DirectSoundCaptureCreate(const DSGUID* guid, IDirectSoundCapture** out);

// The DirectX version this layer stands for (9.0c: 0x00090003, "9.0c").
HRESULT GetDXVersion(DWORD* version, char* text, int size);
