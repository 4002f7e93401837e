/*
 * Checks the measurements against figures worked out by hand, with most cases placed on a border:
 * a limit met exactly, the frequency numbers on both sides of a change of limit, a harmonic just
 * out of range. Failure paths are also checked by the lines they trace, so a TestTraceLines object
 * is created before the call it observes. The distortion test needs the sine table set up before
 * its first transform.
 */
#include "drivers/jxusbvip/dsp/hybrid_measurements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "drivers/jxusbvip/dsp/fft.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

TEST(HybridMeasurements, MeanAndAcEnergyUseTheIntegerMean) {
    const int16_t a[] = {1, 2, 3, 4};
    const int16_t b[] = {0, 1};
    const int16_t c[] = {-3, -4};
    EXPECT_EQ(calcMean(a, 4), 2);
    // The mean 10 / 4 is cut to 2, so the squares are 1, 0, 1 and 4: 6 / 4 = 1.5, where the exact
    // mean 2.5 would give 1.25.
    EXPECT_FLOAT_EQ(calcACEnergy(a, 4), 1.5f);
    EXPECT_FLOAT_EQ(calcACEnergy(b, 2), 0.5f);
    EXPECT_EQ(calcMean(c, 2), -3);  // toward zero
    EXPECT_EQ(calcMean(a, 0), 0);
    EXPECT_EQ(calcACEnergy(a, 0), 0.0f);
    const std::vector<int16_t> full(200000, 32767);  // no overflow of the sum
    EXPECT_EQ(calcMean(full.data(), 200000), 32767);
}

TEST(HybridMeasurements, EnergyWindowIsOpen) {
    TestTraceLines trace;
    EXPECT_EQ(CheckEnergyInLimit(900.0f, -26.0f, -36.0f, 30000.0f), 0);  // -60 dB
    EXPECT_TRUE(trace.Has("Hybrid test FAILURE >>> Energy not in limit!!!"));
    EXPECT_TRUE(trace.Has("Energy response =  = -60.0000"));
    const float e30 = 900000000.0f * 1e-3f;  // -30 dB
    EXPECT_EQ(CheckEnergyInLimit(e30, -26.0f, -36.0f, 30000.0f), 1);
    // The level now equals the high limit, which the window excludes.
    EXPECT_EQ(CheckEnergyInLimit(e30, -30.0f, -36.0f, 30000.0f), 0);
    EXPECT_EQ(CheckEnergyInLimit(0.0f, -40.0f, -200.0f, 30000.0f), 0);  // -inf
}

TEST(HybridMeasurements, ThresholdsByFrequencyNumber) {
    const float d = kThdThresholdDefaultMark;
    EXPECT_EQ(GetTHDThreshold(3, d, d, d, d), -5.0f);
    EXPECT_EQ(GetTHDThreshold(8, d, d, d, d), -12.0f);
    // Four different limits show which argument was picked; 9 is the first number that takes the
    // third.
    EXPECT_EQ(GetTHDThreshold(9, 1, 2, 3, 4), 3.0f);
    EXPECT_EQ(GetTHDThreshold(28, d, d, d, d), -18.0f);
    EXPECT_EQ(GetTHDThreshold(29, d, d, d, d), -30.0f);
    // 32 is 128 / 4, so even a THD of 100 dB passes.
    EXPECT_EQ(CheckTHDInLimit(100.0f, 32, 128, d, d, d, d), 1);  // harmonics out of reach
    EXPECT_EQ(CheckTHDInLimit(-18.0f, 20, 128, d, d, d, d), 1);
    TestTraceLines trace;
    EXPECT_EQ(CheckTHDInLimit(-17.9f, 20, 128, d, d, d, d), 0);
    EXPECT_TRUE(trace.Has("Hybrid test FAILURE>>> THD result is higher then expected !!!"));
}

TEST(HybridMeasurements, ThdSumsHarmonicsBelowNyquistAboveTheNoise) {
    InitSineTable();
    // Bin 20 with harmonics at 40, 60 and 80: 80 is not below 64.
    std::vector<float> s(129, 0.0f), noise(65, 0.0f);
    for (int k = 0; k < 128; ++k) {
        const double w = 2 * std::numbers::pi * k / 128;
        // The block is 1-based, so s[0] stays unused. The strong component at 80 folds to bin 48,
        // which is no harmonic of 20 and leaves bins 40 and 60 alone.
        s[k + 1] = static_cast<float>(1000 * std::sin(20 * w) + 100 * std::sin(40 * w) +
                                      50 * std::sin(60 * w) + 3000 * std::sin(80 * w));
    }
    // Power of a bin: (A N / 2)^2.
    const double harmonics = std::pow(100.0 * 64, 2) + std::pow(50.0 * 64, 2);
    const float thd = calcTHD(s.data(), 128, 20, noise.data(), 30000.0f);
    EXPECT_NEAR(thd, 10 * std::log10(harmonics / 9e8), 0.01);
    // The noise spectrum is taken off: harmonics below it are no distortion.
    for (int k = 0; k < 128; ++k) {
        // Fills the block again, since calcTHD left its power spectrum there.
        s[k + 1] = static_cast<float>(1000 * std::sin(2 * std::numbers::pi * 20 * k / 128));
    }
    noise[40] = 5.0f;
    EXPECT_EQ(calcTHD(s.data(), 128, 20, noise.data(), 30000.0f), kThdBelowSilence);
    TestTraceLines trace;
    // No refill is needed here: bin 0 returns before the block is read.
    EXPECT_EQ(calcTHD(s.data(), 128, 0, noise.data(), 30000.0f), 0.0f);
    EXPECT_TRUE(trace.Has("Error: Calling to calcTHD() with illegal paramteter mainFreq=0"));
}

}  // namespace
