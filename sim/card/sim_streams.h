// The virtual audio device's two stream pairs as its 10 ms stream timers
// drive them: the softphone's (unit 1001) and the IVR's (unit 2001). Each
// tick every stream hands one block of its playback rate / 100 samples to the
// state machine (a WAV file or a generated tone, silence once it ends) when it
// plays, and takes one block of its capture rate / 100 samples back. Formats
// change as the audio driver changes them: through the format call, before
// the next block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mirel::sim {

// How the streams reach the state machine (SM_SetStreamFormat,
// SM_PlaybackData, SM_CaptureData), bytes counted as the audio driver does.
struct StreamCalls {
    std::function<void(uint32_t unit, uint32_t rate, bool playback)> format;
    std::function<void(uint32_t unit, const int16_t* samples, uint32_t bytes)> play;
    std::function<void(uint32_t unit, int16_t* samples, uint32_t bytes)> capture;
};

class SimAudioStreams {
  public:
    static constexpr uint32_t kSoftphone = 1001;
    static constexpr uint32_t kIvr = 2001;
    static constexpr uint32_t kStartRate = 16000;  // the state machine's rates at start

    explicit SimAudioStreams(StreamCalls calls) : calls_(std::move(calls)) {}

    // Rates a stream offers: 8000, 16000 or 48000 (and 9600, the processing rate).
    static bool RateOffered(uint32_t rate);
    // False with a reason for an unknown unit or a rate not offered.
    bool SetFormat(uint32_t unit, uint32_t rate, bool playback, std::string& error);
    // A steady tone of hz at peak level (at the playback rate).
    bool PlayTone(uint32_t unit, uint32_t hz, int32_t level, std::string& error);
    // Samples at rate (the playback format becomes rate); then silence.
    bool PlaySamples(uint32_t unit, std::vector<int16_t> samples, uint32_t rate,
                     std::string& error);
    void Stop(uint32_t unit);

    // One stream-timer period: each playing stream's block, then each stream's
    // capture block, reported through onCapture.
    void Tick();
    std::function<void(uint32_t unit, const int16_t* samples, uint32_t count, uint32_t rate)>
        onCapture;

    uint32_t Rate(uint32_t unit, bool playback) const;

  private:
    struct Stream {
        uint32_t unit;
        uint32_t playRate = kStartRate;
        uint32_t captureRate = kStartRate;
        bool playing = false;
        uint32_t toneHz = 0;  // 0: samples
        int32_t level = 0;
        uint64_t position = 0;
        std::vector<int16_t> samples = {};
        std::vector<int16_t> block = {};
    };
    Stream* Find(uint32_t unit, std::string& error);

    StreamCalls calls_;
    Stream streams_[2] = {Stream{kSoftphone}, Stream{kIvr}};
};

}  // namespace mirel::sim
