// What the telephone hears, judged per tick for the scenario checks: the
// level of the last block and whether the last few blocks hold given tones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace mirel::scenario {

// Samples the tone checks look at: four ticks at 9600 samples per second, so
// that tones 25 Hz apart are told apart.
constexpr uint32_t kEarWindowSamples = 384;

// RMS of the samples (0 for none).
double EarRms(const int16_t* samples, size_t count);

// Appends n samples to history and keeps its last kept; base, the absolute
// index of its first sample, moves with what is dropped.
void KeepLastSamples(std::deque<int16_t>& history, uint64_t& base, const int16_t* samples,
                     uint32_t n, size_t kept);

// A block counts as silence below this RMS (about -56 dB below full scale).
constexpr double kEarSilenceRms = 50.0;

// True when window holds each of the frequencies (Hz, at rate) and together
// they carry nearly all of its power: a Hann-windowed estimate of each tone's
// power against the window's total, so a tone holds whatever its phase and
// however it falls between FFT bins.
bool EarHasTones(const std::vector<int16_t>& window, uint32_t rate,
                 const std::vector<double>& frequencies);

}  // namespace mirel::scenario
