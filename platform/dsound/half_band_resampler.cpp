/*
 * Converts 16-bit samples between a rate and its double by running them through one FIR filter.
 * Push writes each sample into a ring of the last kTaps inputs, and Filter weighs that ring with a
 * table built once, on first use. Up and Down share this history, so one object carries one stream
 * in one direction until Reset.
 */
#include "platform/dsound/half_band_resampler.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace mirel::dsound {

namespace {

// Cut-off as a fraction of the higher rate: 3.6 kHz of 16 kHz.
constexpr double kCutoff = 0.225;

std::array<float, HalfBandResampler::kTaps> MakeTaps() {
    std::array<float, HalfBandResampler::kTaps> taps{};
    constexpr double kPi = 3.14159265358979323846;
    const double mid = (HalfBandResampler::kTaps - 1) / 2.0;
    double sum = 0;
    for (size_t i = 0; i < taps.size(); ++i) {
        const double t = static_cast<double>(i) - mid;
        // At the middle tap, i = 23, t is exactly 0 and the quotient would be 0 / 0; its limit is
        // 2 * kCutoff, 0.45.
        const double sinc = t == 0 ? 2 * kCutoff : std::sin(2 * kPi * kCutoff * t) / (kPi * t);
        // Blackman window.
        const double w = 0.42 -
                         0.5 * std::cos(2 * kPi * static_cast<double>(i) / (taps.size() - 1)) +
                         0.08 * std::cos(4 * kPi * static_cast<double>(i) / (taps.size() - 1));
        taps[i] = static_cast<float>(sinc * w);
        sum += sinc * w;
    }
    for (float& tap : taps) tap = static_cast<float>(tap / sum);  // unity gain at 0 Hz
    return taps;
}

const std::array<float, HalfBandResampler::kTaps>& Taps() {
    static const std::array<float, HalfBandResampler::kTaps> taps = MakeTaps();
    return taps;
}

int16_t Saturate(float v) {
    // Clamping comes first so that the rounded value fits the cast: 40000 gives 32767.
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f)));
}

}  // namespace

void HalfBandResampler::Push(float sample) {
    history_[pos_] = sample;
    pos_ = (pos_ + 1) % kTaps;
}

float HalfBandResampler::Filter() const {
    const auto& taps = Taps();
    float acc = 0;
    // history_[pos_] is the oldest sample; the taps are symmetric.
    size_t k = pos_;
    for (size_t i = 0; i < kTaps; ++i) {
        acc += taps[i] * history_[k];
        // Wraps from kTaps - 1 to 0, so kTaps steps from pos_ visit each slot once.
        k = k + 1 == kTaps ? 0 : k + 1;
    }
    return acc;
}

void HalfBandResampler::Up(const int16_t* in, size_t n, int16_t* out) {
    for (size_t i = 0; i < n; ++i) {
        // The zero between two samples halves the power: twice the sample.
        Push(2.0f * in[i]);
        out[2 * i] = Saturate(Filter());
        Push(0.0f);
        out[2 * i + 1] = Saturate(Filter());
    }
}

size_t HalfBandResampler::Down(const int16_t* in, size_t n, int16_t* out) {
    size_t made = 0;
    for (size_t i = 0; i < n; ++i) {
        Push(in[i]);
        // Every second sample gives one out. After Reset, 5 in give 2 out and leave odd_ set, so
        // the next call's first sample gives the third.
        if (odd_) out[made++] = Saturate(Filter());
        odd_ = !odd_;
    }
    return made;
}

void HalfBandResampler::Reset() {
    std::fill(std::begin(history_), std::end(history_), 0.0f);
    pos_ = 0;
    odd_ = false;
}

}  // namespace mirel::dsound
