// 16-bit PCM between a rate and twice that rate, as the system's mixer
// converts a buffer's rate to the device's: a linear-phase low-pass FIR
// (47 taps, Blackman-windowed sinc cut off at 0.225 of the higher rate, 3600
// Hz at 16000 Hz) before dropping every other sample, and after putting a
// zero between two.
// Streaming: each object keeps its filter's history between calls; no
// allocation after construction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirel::dsound {

class HalfBandResampler {
  public:
    static constexpr size_t kTaps = 47;

    // Twice the rate: 2 * n samples out for n in.
    void Up(const int16_t* in, size_t n, int16_t* out);
    // Half the rate: the samples out (an odd sample waits for the next call).
    size_t Down(const int16_t* in, size_t n, int16_t* out);
    void Reset();

  private:
    // The newest sample last.
    void Push(float sample);
    float Filter() const;

    float history_[kTaps] = {};
    size_t pos_ = 0;  // where the next sample goes
    bool odd_ = false;
};

}  // namespace mirel::dsound
