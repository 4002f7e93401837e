// Gaussian white noise as 16-bit samples, plain or band-limited below about
// 4 kHz at 9600 samples per second. Uniform numbers come from the
// Park-Miller minimal standard generator (16807, 2^31 - 1, Schrage's method)
// behind a 32-entry Bays-Durham shuffle; Gaussian numbers from Marsaglia's
// polar method, in pairs.
//
// The record is embedded in its owner, which sets seed and amplitude and
// clears shuffleOut and hasSpare before first use. Samples outside the 16-bit
// range saturate at +-32767.
#pragma once

#include <cstdint>

constexpr int32_t kWhiteNoiseShuffleSize = 32;
constexpr int32_t kWhiteNoiseFilterTaps = 6;

struct WhiteNoiseGen {
    int32_t seed;        // generator state
    float amplitude;     // scale of the unit Gaussian values
    int32_t shuffleOut;  // last value taken from the shuffle table; 0 = table not built
    int32_t shuffle[kWhiteNoiseShuffleSize];
    int32_t hasSpare;  // 1 when spare holds the second value of a pair
    float spare;
    float filterX[kWhiteNoiseFilterTaps];  // band-limiting filter input history, newest first
    float filterY[kWhiteNoiseFilterTaps];  // its output history, newest first
};

// One step of the minimal standard generator: 16807 x seed mod 2^31 - 1, for
// seed in 1 .. 2^31 - 2.
int32_t ParkMillerNext(int32_t seed);

// A float in (0, 1).
float WhiteNoise_Uniform(WhiteNoiseGen* gen);
// Zero mean, unit variance.
float WhiteNoise_Gaussian(WhiteNoiseGen* gen);
// output[i] := Gaussian x amplitude, truncated toward zero; returns 0.
int32_t WhiteNoise_Generate(WhiteNoiseGen* gen, int16_t* output, int32_t n);
// The same noise through a 5th-order low-pass (within 1 dB to 3.5 kHz,
// -14 dB at 4 kHz, below -60 dB from 4.5 kHz).
int32_t WhiteNoise_Generate4kHz(WhiteNoiseGen* gen, int16_t* output, int32_t n);
void WhiteNoise_Reset4kHzFilter(WhiteNoiseGen* gen);
