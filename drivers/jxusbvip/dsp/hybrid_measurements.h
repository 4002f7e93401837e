// The measurements of the hybrid and DC-decrease production tests: the AC
// energy of a block, an energy check against a level window in dB, a
// harmonic-distortion figure from a 1-based real block, and the distortion
// limit of a test frequency. Frequency numbers count 75 Hz steps; with
// 128-point blocks at 9600 samples per second they are also FFT bins.
#pragma once

#include <cstdint>

constexpr float kThdThresholdDefaultMark = 1000.0f;  // a limit given so takes its default
constexpr float kThdDefault1 = -5.0f;
constexpr float kThdDefault2 = -12.0f;
constexpr float kThdDefault3 = -18.0f;
constexpr float kThdDefault4 = -30.0f;
constexpr float kThdBelowSilence = -200.0f;  // harmonics no stronger than the silence

// The integer mean (the sum divided by n, toward zero); 0 for n = 0.
int32_t calcMean(const int16_t* samples, uint32_t n);
// The mean of (x - calcMean)^2; 0 for n = 0.
float calcACEnergy(const int16_t* samples, uint32_t n);
// 1 when 10 log10(energy / normalizer^2) lies strictly between the limits.
int CheckEnergyInLimit(float energy, float highLimit, float lowLimit, float normalizer);
// Replaces spectrum[1..n] by its power spectrum (bins 0..n/2) and returns the
// level of harmonics 2 to 5 of mainBin (below n / 2) above noiseSpectrum, in
// dB against normalizer^2; a sum of 0 or less gives kThdBelowSilence. mainBin 0
// gives 0. n is a power of two from 4 to 1024; spectrum holds n + 1 floats.
float calcTHD(float* spectrum, int32_t n, int32_t mainBin, const float* noiseSpectrum,
              float normalizer);
float GetTHDThreshold(int32_t frequencyNumber, float t1, float t2, float t3, float t4);
// 1 when the harmonics do not fit below n / 2 bins, or thd is at most the
// frequency's limit.
int CheckTHDInLimit(float thd, int32_t frequencyNumber, int32_t n, float t1, float t2, float t3,
                    float t4);
