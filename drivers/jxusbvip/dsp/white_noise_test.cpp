/*
 * Checks the noise chain from the integer generator up to the filtered output, using known draws,
 * statistics over long runs and comparisons between copied records. Results are repeatable because
 * the seeds are fixed and a record holds the whole state, so copying one is enough to replay a
 * sequence.
 */
#include "drivers/jxusbvip/dsp/white_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

// Zeroing the record leaves shuffleOut and hasSpare at 0, so the first draw builds the table and
// no stale spare is handed out.
WhiteNoiseGen Fresh(int32_t seed, float amplitude) {
    WhiteNoiseGen gen;
    std::memset(&gen, 0, sizeof gen);
    gen.seed = seed;
    gen.amplitude = amplitude;
    return gen;
}

// Park and Miller's published check of the minimal standard generator.
TEST(WhiteNoise, MinimalStandardSequenceFromSeedOne) {
    int32_t seed = 1;
    std::vector<int32_t> draws;
    for (int i = 0; i < 10000; ++i) {
        seed = ParkMillerNext(seed);
        draws.push_back(seed);
    }
    // The first two draws are 16807 and its square, both below the modulus; the third is the first
    // one that wraps.
    EXPECT_EQ(draws[0], 16807);
    EXPECT_EQ(draws[1], 282475249);
    EXPECT_EQ(draws[2], 1622650073);
    EXPECT_EQ(draws[9999], 1043618065);
}

// A positive seed with no table yet starts from 1: seed 19 and seed 1 give
// the same sequence, which never reaches 0 or 1.
TEST(WhiteNoise, UninitialisedTableStartsFromOneAndStaysInsideTheUnitInterval) {
    WhiteNoiseGen a = Fresh(19, 1.0f);
    WhiteNoiseGen b = Fresh(1, 1.0f);
    for (int i = 0; i < 200000; ++i) {
        const float u = WhiteNoise_Uniform(&a);
        ASSERT_EQ(u, WhiteNoise_Uniform(&b)) << i;
        ASSERT_GT(u, 0.0f);
        ASSERT_LT(u, 1.0f);
    }
    // Setting the seed again without clearing the table continues with it.
    WhiteNoiseGen c = a;
    // The copy has the same table and a non-zero shuffleOut, and 5 is positive, so neither call
    // below rebuilds the table.
    c.seed = 5;
    a.seed = 5;
    EXPECT_EQ(WhiteNoise_Uniform(&a), WhiteNoise_Uniform(&c));
}

TEST(WhiteNoise, GaussianPairsAndLevel) {
    WhiteNoiseGen gen = Fresh(19, 5000.0f);
    EXPECT_EQ(gen.hasSpare, 0);
    WhiteNoise_Gaussian(&gen);
    EXPECT_EQ(gen.hasSpare, 1);
    const float spare = gen.spare;
    // The second call only hands out the stored value, so an exact comparison holds.
    EXPECT_EQ(WhiteNoise_Gaussian(&gen), spare);
    EXPECT_EQ(gen.hasSpare, 0);

    std::vector<int16_t> out(96000);
    EXPECT_EQ(WhiteNoise_Generate(&gen, out.data(), static_cast<int32_t>(out.size())), 0);
    double sum = 0, squares = 0;
    for (int16_t s : out) {
        sum += s;
        squares += static_cast<double>(s) * s;
    }
    const double mean = sum / out.size();
    const double sd = std::sqrt(squares / out.size() - mean * mean);
    // With 96000 samples the standard error is about 16 for the mean and 11 for the deviation, so
    // 60 leaves several times that. Clipping hardly matters, as 32767 lies more than six
    // deviations out.
    EXPECT_NEAR(mean, 0.0, 60.0);
    EXPECT_NEAR(sd, 5000.0, 60.0);
}

// Values beyond the 16-bit range saturate instead of wrapping.
TEST(WhiteNoise, LoudNoiseSaturates) {
    // At this amplitude anything beyond about 0.033 deviations clips, so some 1950 of the 4000
    // samples should land on each limit.
    WhiteNoiseGen gen = Fresh(7, 1e6f);
    std::vector<int16_t> out(4000);
    WhiteNoise_Generate(&gen, out.data(), static_cast<int32_t>(out.size()));
    int high = 0, low = 0;
    for (int16_t s : out) {
        high += s == 32767;
        low += s == -32767;
        // The limits are symmetric, so the lowest 16-bit value must not appear.
        ASSERT_NE(s, -32768);
    }
    EXPECT_GT(high, 1500);
    EXPECT_GT(low, 1500);

    WhiteNoise_Generate4kHz(&gen, out.data(), static_cast<int32_t>(out.size()));
    high = 0;
    for (int16_t s : out) high += s == 32767;
    EXPECT_GT(high, 1000);
}

TEST(WhiteNoise, FilterResetClearsHistoryAndRepeatsTheOutput) {
    TestTraceLines trace;
    WhiteNoiseGen gen = Fresh(3, 3000.0f);
    WhiteNoise_Reset4kHzFilter(&gen);
    EXPECT_TRUE(trace.Has("Reset white noise generation 4Khz filter\r\n"));
    // Taken after the reset, so the copy holds the seed and an empty filter history, and both runs
    // start alike.
    const WhiteNoiseGen start = gen;
    std::vector<int16_t> a(500), b(500);
    WhiteNoise_Generate4kHz(&gen, a.data(), 500);
    gen = start;
    // Two halves must equal one block of 500, which holds only if the filter history and the spare
    // survive between calls.
    WhiteNoise_Generate4kHz(&gen, b.data(), 250);
    WhiteNoise_Generate4kHz(&gen, b.data() + 250, 250);
    EXPECT_EQ(a, b);
    WhiteNoise_Reset4kHzFilter(&gen);
    for (float v : gen.filterX) EXPECT_EQ(v, 0.0f);
    for (float v : gen.filterY) EXPECT_EQ(v, 0.0f);
}

}  // namespace
