/*
 * Implements the DirectSound objects as thin shells over StreamBuffer: arguments are checked here
 * and turned into result codes, while cursors, locks and notifications are left to the stream. A
 * create function opens a back end for the device's GUID, the device attaches a playback or
 * capture format to it, and the new buffer shares that back end. A buffer and its notify interface
 * are one object with one count, and whichever is released last deletes both.
 */
#include "platform/dsound/dsound.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/dsound/stream_buffer.h"

namespace {

using mirel::dsound::AudioBackEnd;
using mirel::dsound::PcmFormat;
using mirel::dsound::PositionNotify;
using mirel::dsound::StreamBuffer;

// Starts at one, the reference the creator gets back. fetch_sub returns the value before the
// subtraction, so seeing 1 means the count is now 0 and the object must be deleted.
class RefCount {
  public:
    void AddRef() { refs_.fetch_add(1); }
    // True when that was the last reference.
    bool Drop() { return refs_.fetch_sub(1) == 1; }
    DWORD Count() const { return refs_.load(); }

  private:
    std::atomic<DWORD> refs_{1};
};

bool ToFormat(const WAVEFORMATEX* w, PcmFormat& f) {
    // The bit depth is tested on its own because the block check rounds down: 12 / 8 gives 1, so
    // 12 bits would pass as a one-byte sample.
    if (w == nullptr || w->wFormatTag != WAVE_FORMAT_PCM || w->nChannels == 0 ||
        w->nSamplesPerSec == 0 || w->nBlockAlign == 0 ||
        w->nBlockAlign != w->nChannels * (w->wBitsPerSample / 8) ||
        (w->wBitsPerSample != 8 && w->wBitsPerSample != 16)) {
        return false;
    }
    f.sampleRate = w->nSamplesPerSec;
    f.channels = w->nChannels;
    f.bitsPerSample = w->wBitsPerSample;
    f.blockAlign = w->nBlockAlign;
    // Computed from the checked fields, since nAvgBytesPerSec is not looked at: 8000 Hz with two
    // 16-bit channels has block 4 and gives 32000 bytes per second.
    f.bytesPerSecond = w->nSamplesPerSec * w->nBlockAlign;
    return true;
}

// What playback and capture buffers share: the stream and its notify
// interface.
class Notify : public IDirectSoundNotify {
  public:
    // The two buffer classes have no common base, so the owner comes as a plain pointer with the
    // function that releases it. The stream and the count belong to the owner and must outlive
    // this object.
    Notify(StreamBuffer& stream, RefCount& refs, DWORD (*release)(void*), void* owner)
        : stream_(stream), refs_(refs), release_(release), owner_(owner) {}
    HRESULT SetNotificationPositions(DWORD count, const DSBPOSITIONNOTIFY* positions) override {
        if (count > 0 && positions == nullptr) return DSERR_INVALIDPARAM;
        std::unique_ptr<PositionNotify[]> list(new (std::nothrow) PositionNotify[count + 1]);
        if (!list) return E_OUTOFMEMORY;
        for (DWORD i = 0; i < count; ++i)
            list[i] = {positions[i].dwOffset, positions[i].hEventNotify};
        return stream_.SetNotifications(list.get(), count) ? DS_OK : DSERR_INVALIDPARAM;
    }
    // May delete the buffer with this Notify inside it, so nothing here may be touched afterwards.
    DWORD Release() override { return release_(owner_); }
    void AddRef() { refs_.AddRef(); }

  private:
    StreamBuffer& stream_;
    RefCount& refs_;
    DWORD (*release_)(void*);
    void* owner_;
};

HRESULT LockParts(StreamBuffer& s, DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2,
                  DWORD* n2, DWORD flags) {
    if (p1 == nullptr || n1 == nullptr) return DSERR_INVALIDPARAM;
    // The flag overrides both offset and bytes; the caller's values are then ignored.
    if (flags & DSBLOCK_ENTIREBUFFER) {
        offset = 0;
        bytes = s.Size();
    }
    return s.Lock(offset, bytes, p1, n1, p2, n2) ? DS_OK : DSERR_INVALIDPARAM;
}

// A playback stream with its notify interface. Creation makes the count 1, QueryNotify 2;
// releasing the buffer leaves 1, and the notify interface keeps working until its own release
// deletes the object.
class PlaybackBuffer : public IDirectSoundBuffer {
  public:
    PlaybackBuffer(uint32_t size, const PcmFormat& f, std::shared_ptr<AudioBackEnd> backEnd)
        : stream_(false, size, f, std::move(backEnd)),
          notify_(stream_, refs_, &PlaybackBuffer::ReleaseThunk, this) {}

    HRESULT GetCurrentPosition(DWORD* play, DWORD* write) override {
        if (play != nullptr) *play = stream_.Cursor();
        if (write != nullptr) *write = stream_.WriteCursor();
        return DS_OK;
    }
    HRESULT Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2,
                 DWORD flags) override {
        return LockParts(stream_, offset, bytes, p1, n1, p2, n2, flags);
    }
    // The stream is not told when the caller has finished writing, so Unlock has no effect on
    // playback.
    HRESULT Unlock(void*, DWORD, void*, DWORD) override { return DS_OK; }
    HRESULT Play(DWORD, DWORD, DWORD flags) override {
        stream_.Start((flags & DSBPLAY_LOOPING) != 0);
        return DS_OK;
    }
    HRESULT Stop() override {
        stream_.Stop();
        return DS_OK;
    }
    HRESULT SetCurrentPosition(DWORD offset) override {
        if (offset >= stream_.Size()) return DSERR_INVALIDPARAM;
        stream_.SetCursor(offset);
        return DS_OK;
    }
    HRESULT GetStatus(DWORD* status) override {
        if (status == nullptr) return DSERR_INVALIDPARAM;
        *status = 0;
        // Looping is reported only while running: 5 when playing in a loop, 1 when playing once, 0
        // when stopped.
        if (stream_.IsRunning()) {
            *status = DSBSTATUS_PLAYING | (stream_.IsLooping() ? DSBSTATUS_LOOPING : 0);
        }
        return DS_OK;
    }
    HRESULT Restore() override { return DS_OK; }
    HRESULT SetFormat(const WAVEFORMATEX*) override { return DSERR_INVALIDCALL; }
    HRESULT QueryNotify(IDirectSoundNotify** out) override {
        if (out == nullptr) return DSERR_INVALIDPARAM;
        notify_.AddRef();
        *out = &notify_;
        return DS_OK;
    }
    DWORD Release() override { return ReleaseThunk(this); }

  private:
    // Takes a void pointer so that Notify can hold it as its release function; the buffer's own
    // Release ends here too.
    static DWORD ReleaseThunk(void* self) {
        auto* b = static_cast<PlaybackBuffer*>(self);
        if (!b->refs_.Drop()) return b->refs_.Count();
        delete b;
        return 0;
    }

    // The order matters: notify_ holds references to refs_ and stream_, so it is built after them
    // and destroyed before them.
    RefCount refs_;
    StreamBuffer stream_;
    Notify notify_;
};

// The primary buffer: it takes a format and nothing else.
class PrimaryBuffer : public IDirectSoundBuffer {
  public:
    // No stream stands behind this object, so both cursors stay at 0, and Play and Stop succeed
    // without effect.
    HRESULT GetCurrentPosition(DWORD* play, DWORD* write) override {
        if (play != nullptr) *play = 0;
        if (write != nullptr) *write = 0;
        return DS_OK;
    }
    HRESULT Lock(DWORD, DWORD, void**, DWORD*, void**, DWORD*, DWORD) override {
        return DSERR_INVALIDCALL;
    }
    HRESULT Unlock(void*, DWORD, void*, DWORD) override { return DSERR_INVALIDCALL; }
    HRESULT Play(DWORD, DWORD, DWORD) override { return DS_OK; }
    HRESULT Stop() override { return DS_OK; }
    HRESULT SetCurrentPosition(DWORD) override { return DSERR_INVALIDCALL; }
    HRESULT GetStatus(DWORD* status) override {
        if (status == nullptr) return DSERR_INVALIDPARAM;
        *status = 0;
        return DS_OK;
    }
    HRESULT Restore() override { return DS_OK; }
    HRESULT SetFormat(const WAVEFORMATEX* format) override {
        // The converted format is thrown away; the call only tells whether it is acceptable.
        PcmFormat f;
        return ToFormat(format, f) ? DS_OK : DSERR_BADFORMAT;
    }
    HRESULT QueryNotify(IDirectSoundNotify**) override { return DSERR_INVALIDCALL; }
    DWORD Release() override {
        if (!refs_.Drop()) return refs_.Count();
        delete this;
        return 0;
    }

  private:
    RefCount refs_;
};

// The recording counterpart of PlaybackBuffer, with the same shared count and member order; the
// true given to the stream selects capture.
class CaptureBuffer : public IDirectSoundCaptureBuffer {
  public:
    CaptureBuffer(uint32_t size, const PcmFormat& f, std::shared_ptr<AudioBackEnd> backEnd)
        : stream_(true, size, f, std::move(backEnd)),
          notify_(stream_, refs_, &CaptureBuffer::ReleaseThunk, this) {}

    HRESULT GetCurrentPosition(DWORD* capture, DWORD* read) override {
        // One reading serves both results, so they agree even if the cursor moves during the call.
        const DWORD at = stream_.Cursor();
        if (capture != nullptr) *capture = at;
        if (read != nullptr) *read = at;
        return DS_OK;
    }
    HRESULT Lock(DWORD offset, DWORD bytes, void** p1, DWORD* n1, void** p2, DWORD* n2,
                 DWORD flags) override {
        return LockParts(stream_, offset, bytes, p1, n1, p2, n2, flags);
    }
    HRESULT Unlock(void*, DWORD, void*, DWORD) override { return DS_OK; }
    HRESULT Start(DWORD flags) override {
        stream_.Start((flags & DSCBSTART_LOOPING) != 0);
        return DS_OK;
    }
    HRESULT Stop() override {
        stream_.Stop();
        return DS_OK;
    }
    HRESULT QueryNotify(IDirectSoundNotify** out) override {
        if (out == nullptr) return DSERR_INVALIDPARAM;
        notify_.AddRef();
        *out = &notify_;
        return DS_OK;
    }
    DWORD Release() override { return ReleaseThunk(this); }

  private:
    static DWORD ReleaseThunk(void* self) {
        auto* b = static_cast<CaptureBuffer*>(self);
        if (!b->refs_.Drop()) return b->refs_.Count();
        delete b;
        return 0;
    }

    RefCount refs_;
    StreamBuffer stream_;
    Notify notify_;
};

// The tests depend on their order: ToFormat has to fill in blockAlign, and rule out 0, before the
// remainder is taken. At block 4 a size of 16000 passes and 16002 does not; the upper limit is
// 16777216 bytes.
bool ValidBuffer(const DSBUFFERDESC* desc, PcmFormat& f) {
    return desc != nullptr && desc->dwBufferBytes > 0 && desc->dwBufferBytes <= (1u << 24) &&
           ToFormat(desc->lpwfxFormat, f) && desc->dwBufferBytes % f.blockAlign == 0;
}

class Device : public IDirectSound {
  public:
    explicit Device(std::shared_ptr<AudioBackEnd> backEnd) : backEnd_(std::move(backEnd)) {}
    HRESULT SetCooperativeLevel(uintptr_t, DWORD) override { return DS_OK; }
    HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** out) override {
        if (out == nullptr || desc == nullptr) return DSERR_INVALIDPARAM;
        // A primary buffer is made before size and format are looked at, and nothing is attached
        // to the back end for it.
        if (desc->dwFlags & DSBCAPS_PRIMARYBUFFER) {
            *out = new (std::nothrow) PrimaryBuffer();
            return *out != nullptr ? DS_OK : E_OUTOFMEMORY;
        }
        PcmFormat f;
        if (!ValidBuffer(desc, f)) return DSERR_INVALIDPARAM;
        // The back end has to accept the format first; a refusal creates no buffer and leaves the
        // caller's pointer as it was.
        if (!backEnd_->Attach(f)) return DSERR_BADFORMAT;
        *out = new (std::nothrow) PlaybackBuffer(desc->dwBufferBytes, f, backEnd_);
        return *out != nullptr ? DS_OK : E_OUTOFMEMORY;
    }
    DWORD Release() override {
        if (!refs_.Drop()) return refs_.Count();
        delete this;
        return 0;
    }

  private:
    RefCount refs_;
    std::shared_ptr<AudioBackEnd> backEnd_;
};

class CaptureDevice : public IDirectSoundCapture {
  public:
    explicit CaptureDevice(std::shared_ptr<AudioBackEnd> backEnd) : backEnd_(std::move(backEnd)) {}
    HRESULT CreateCaptureBuffer(const DSCBUFFERDESC* desc,
                                IDirectSoundCaptureBuffer** out) override {
        if (out == nullptr) return DSERR_INVALIDPARAM;
        PcmFormat f;
        // ValidBuffer also catches a null desc, so its fields can be read below.
        if (!ValidBuffer(desc, f)) return DSERR_INVALIDPARAM;
        if (!backEnd_->Attach(f)) return DSERR_BADFORMAT;
        *out = new (std::nothrow) CaptureBuffer(desc->dwBufferBytes, f, backEnd_);
        return *out != nullptr ? DS_OK : E_OUTOFMEMORY;
    }
    DWORD Release() override {
        if (!refs_.Drop()) return refs_.Count();
        delete this;
        return 0;
    }

  private:
    RefCount refs_;
    std::shared_ptr<AudioBackEnd> backEnd_;
};

// A null guid becomes 16 zero bytes, so OpenAudioBackEnd gets an array either way; the array is
// static and stays valid after the return.
const uint8_t* GuidBytes(const DSGUID* guid) {
    static const uint8_t kZero[16] = {};
    return guid != nullptr ? guid->bytes : kZero;
}

}  // namespace

// The result is nulled before the back end is opened, so a caller that gets DSERR_NODRIVER holds
// null, not an old pointer.
HRESULT DirectSoundCreate(const DSGUID* guid, IDirectSound** out) {
    if (out == nullptr) return DSERR_INVALIDPARAM;
    *out = nullptr;
    std::shared_ptr<AudioBackEnd> backEnd = mirel::dsound::OpenAudioBackEnd(GuidBytes(guid), false);
    if (!backEnd) return DSERR_NODRIVER;
    *out = new (std::nothrow) Device(std::move(backEnd));
    return *out != nullptr ? DS_OK : E_OUTOFMEMORY;
}

// Works as DirectSoundCreate does, but the true passed on asks for the capture direction.
HRESULT DirectSoundCaptureCreate(const DSGUID* guid, IDirectSoundCapture** out) {
    if (out == nullptr) return DSERR_INVALIDPARAM;
    *out = nullptr;
    std::shared_ptr<AudioBackEnd> backEnd = mirel::dsound::OpenAudioBackEnd(GuidBytes(guid), true);
    if (!backEnd) return DSERR_NODRIVER;
    *out = new (std::nothrow) CaptureDevice(std::move(backEnd));
    return *out != nullptr ? DS_OK : E_OUTOFMEMORY;
}

HRESULT GetDXVersion(DWORD* version, char* text, int size) {
    if (version != nullptr) *version = 0x00090003;
    // snprintf cuts the text to fit and ends it with a zero: a size of 3 gives "9." and a size of
    // 5 holds it all.
    if (text != nullptr && size > 0) std::snprintf(text, static_cast<size_t>(size), "%s", "9.0c");
    return DS_OK;
}
