/*
 * Turns a block of samples into levels in dB and judges them against limits. The integer mean
 * feeds the AC energy, a mean square like the one the energy check scales by the squared
 * normalizer; the distortion check picks its limit by frequency number before comparing. Nothing
 * is kept between calls, but the distortion measurement works in the caller's block, which must be
 * filled anew for each run.
 */
#include "drivers/jxusbvip/dsp/hybrid_measurements.h"

#include <cmath>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/fft.h"

namespace {

float Limit(float given, float fallback) {
    return given == kThdThresholdDefaultMark ? fallback : given;
}

}  // namespace

int32_t calcMean(const int16_t* samples, uint32_t n) {
    if (n == 0) return 0;
    // 64 bits, because about 65,500 full-scale samples already exceed 32.
    int64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += samples[i];
    return static_cast<int32_t>(sum / static_cast<int64_t>(n));
}

float calcACEnergy(const int16_t* samples, uint32_t n) {
    if (n == 0) return 0.0f;
    const int32_t mean = calcMean(samples, n);
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        const float d = static_cast<float>(samples[i] - mean);
        sum += d * d;
    }
    return sum / static_cast<float>(n);
}

int CheckEnergyInLimit(float energy, float highLimit, float lowLimit, float normalizer) {
    // Energy is already squared, hence 10 and not 20: 900000 against 30000 gives 0.001, so -30 dB.
    // Zero energy gives minus infinity, which fails any low limit.
    const float level = 10.0f * std::log10(energy / (normalizer * normalizer));
    const int ok = level > lowLimit && level < highLimit ? 1 : 0;
    if (!ok) {
        SD_TRACE(0, "Hybrid test FAILURE >>> Energy not in limit!!!");
        SD_TRACE_FLOAT(0, "High limit =  = %c%d.%06d", highLimit);
        SD_TRACE_FLOAT(0, "Low limit =  = %c%d.%06d", lowLimit);
    }
    SD_TRACE_FLOAT(0, "Energy response =  = %c%d.%06d", level);
    SD_TRACE(3, "CheckEnergyInLimit result = %d", ok);
    SD_TRACE_FLOAT(3, "normalizer =  = %c%d.%06d", normalizer);
    SD_TRACE_FLOAT(3, "highLimit =  = %c%d.%06d", highLimit);
    SD_TRACE_FLOAT(3, "lowLimit =  = %c%d.%06d", lowLimit);
    return ok;
}

float calcTHD(float* spectrum, int32_t n, int32_t mainBin, const float* noiseSpectrum,
              float normalizer) {
    // Every harmonic of bin 0 would be bin 0 itself. The 0 dB returned lies above all four default
    // limits.
    if (mainBin == 0) {
        SD_TRACE(0, "Error: Calling to calcTHD() with illegal paramteter mainFreq=0");
        return 0.0f;
    }
    if (!RealFFT(spectrum, n, 1)) return 0.0f;
    PowerSpectrum(spectrum, spectrum, n);
    float sum = 0.0f;
    for (int32_t h = 2; h <= 5; ++h) {
        const int64_t bin = static_cast<int64_t>(h) * mainBin;
        // Bins rise with h, so the first one out of range ends the sum: for n = 128 and bin 20, 40
        // and 60 count and 80 stops it.
        if (bin < 0 || bin >= n / 2) break;
        sum += spectrum[bin] - noiseSpectrum[bin];
    }
    // Harmonics that do not rise above the silence are no distortion: their
    // level is far below any limit (the raw sum is no level in dB).
    const float thd =
        sum > 0.0f ? 10.0f * std::log10(sum / (normalizer * normalizer)) : kThdBelowSilence;
    SD_TRACE(0, "mainFreq = %d", mainBin);
    SD_TRACE_FLOAT(0, "THD result =  = %c%d.%06d", thd);
    return thd;
}

float GetTHDThreshold(int32_t frequencyNumber, float t1, float t2, float t3, float t4) {
    // Must come before the test for less than 9, which 3 would also pass.
    if (frequencyNumber == 3) return Limit(t1, kThdDefault1);
    if (frequencyNumber < 9) return Limit(t2, kThdDefault2);
    if (frequencyNumber > 28) return Limit(t4, kThdDefault4);
    return Limit(t3, kThdDefault3);
}

int CheckTHDInLimit(float thd, int32_t frequencyNumber, int32_t n, float t1, float t2, float t3,
                    float t4) {
    // From n / 4 on even the second harmonic is out of range (32 of 128 gives bin 64), so thd is
    // not looked at.
    if (frequencyNumber >= n / 4) return 1;
    const float limit = GetTHDThreshold(frequencyNumber, t1, t2, t3, t4);
    if (thd <= limit) return 1;
    SD_TRACE(0, "Hybrid test FAILURE>>> THD result is higher then expected !!!");
    SD_TRACE_FLOAT(0, "THD =  = %c%d.%06d", thd);
    SD_TRACE_FLOAT(0, "THD threshold =  = %c%d.%06d", limit);
    return 0;
}
