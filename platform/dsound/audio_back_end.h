// What stands behind an audio device: where a capture buffer's bytes come
// from and where a playback buffer's bytes go. The device's row in the audio
// device table chooses it (OpenAudioBackEnd):
//
//   capture_wav set       capture reads that WAV file from its start, then
//                         silence (WavSourceBackEnd)
//   render_wav set        playback appends every byte the play cursor
//                         passes to that WAV file (WavSinkBackEnd)
//   an endpoint's row     the virtual audio device's stream through the
//                         endpoint served in the pipe directory
//                         (EndpointBackEnd, endpoint_back_end.h)
//   otherwise             silence in, nothing out
//
// A back end belongs to the device object (DirectSoundCreate,
// DirectSoundCaptureCreate); its buffers hand it bytes from the audio pump.
// The files are a test's (SetAudioDeviceFiles, by the device's name).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dsound/wav_reader.h"
#include "platform/dsound/wav_writer.h"

namespace mirel::dsound {

struct PcmFormat {
    uint32_t sampleRate = 8000;
    uint16_t channels = 1;
    uint16_t bitsPerSample = 16;
    uint16_t blockAlign = 2;
    uint32_t bytesPerSecond = 16000;
};

class AudioBackEnd {
  public:
    virtual ~AudioBackEnd() = default;
    // A buffer of this format is made on the device: false when the device
    // does not take it.
    virtual bool Attach(const PcmFormat& format) = 0;
    // Capture: the next bytes the device heard, at most size; returns how
    // many (whole blocks, from the start). The cursor passes only those: a
    // device whose audio comes late (its source held up) holds it there, and
    // it catches up once the audio is there, skipping nothing.
    virtual uint32_t Capture(uint8_t* out, uint32_t size) = 0;
    // Playback: bytes the play cursor reaches; returns how many of them the
    // device took (whole blocks, from the start). The cursor passes only
    // those: a device that cannot take more now holds it there.
    virtual uint32_t Render(const uint8_t* bytes, uint32_t size) = 0;
};

// Silence in, nothing out; any PCM format.
class NullBackEnd : public AudioBackEnd {
  public:
    bool Attach(const PcmFormat&) override { return true; }
    uint32_t Capture(uint8_t* out, uint32_t size) override;
    uint32_t Render(const uint8_t*, uint32_t size) override { return size; }
};

// A 16-bit mono PCM WAV file heard as the device's input, then silence.
class WavSourceBackEnd : public AudioBackEnd {
  public:
    bool Open(const std::string& path, std::string& error);
    bool Attach(const PcmFormat& format) override;
    uint32_t Capture(uint8_t* out, uint32_t size) override;
    uint32_t Render(const uint8_t*, uint32_t size) override { return size; }

  private:
    WavReader reader_;
};

// Everything played, as a 16-bit mono WAV file at the rate of the first
// buffer that plays; the file is finished when the device is released.
class WavSinkBackEnd : public AudioBackEnd {
  public:
    explicit WavSinkBackEnd(std::string path) : path_(std::move(path)) {}
    bool Attach(const PcmFormat& format) override;
    uint32_t Capture(uint8_t* out, uint32_t size) override;
    uint32_t Render(const uint8_t* bytes, uint32_t size) override;

  private:
    std::string path_;
    WavWriter writer_;
    uint32_t rate_ = 0;
};

// The back end of the device with this GUID (a zero GUID: the first device
// of that direction, or silence when there is none); null when the device
// does not exist or its back end cannot be opened.
std::unique_ptr<AudioBackEnd> OpenAudioBackEnd(const uint8_t guid[16], bool capture);

}  // namespace mirel::dsound
