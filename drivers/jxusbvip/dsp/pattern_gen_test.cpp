#include "drivers/jxusbvip/dsp/pattern_gen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 9600;
// Table quantisation: an index rounded to 1/1024 turn is off by up to half a
// step (pi / 1024 of the peak), and the products truncate.
double Tolerance(double amplitude) {
    return amplitude * 3.1416 / 1024 + 2;
}

// Model of the oscillator: one component of peak a at f whose phase has
// advanced n steps.
double Sine(double a, double f, long n) {
    return a * std::sin(2 * kPi * f * n / kRate);
}

// A span of samples: tone with the model value, or exact silence.
struct Span {
    int begin, end;  // [begin, end)
    bool tone;
};

// Checks a dual-tone cadence (425 + 475 Hz, each at half of amplitude) whose
// oscillator only runs during tone spans and starts at phase 0.
void ExpectCadence(const std::vector<int16_t>& x, const std::vector<Span>& spans, int amplitude,
                   double f1, double f2, long steps = 0) {
    for (const Span& s : spans) {
        for (int i = s.begin; i < s.end; ++i) {
            if (!s.tone) {
                ASSERT_EQ(x[i], 0) << i;
                continue;
            }
            ++steps;  // the dual tone advances before its sample
            double expect =
                f1 == f2 ? Sine(amplitude, f1, steps)
                         : Sine(amplitude / 2.0, f1, steps) + Sine(amplitude / 2.0, f2, steps);
            ASSERT_NEAR(x[i], expect, Tolerance(amplitude)) << i;
        }
    }
}

struct Patterns : ::testing::Test {
    void SetUp() override { gen = InitializePatternGen(nullptr, kRate); }
    void TearDown() override { DestroyPatternGen(gen); }
    PatternGen* gen = nullptr;
};

TEST_F(Patterns, InitialState) {
    ASSERT_NE(gen, nullptr);
    EXPECT_EQ(gen->pattern, PATTERN_NONE);
    EXPECT_EQ(gen->amplitude, 4000);
    EXPECT_EQ(gen->savedPhase, 0);
    EXPECT_EQ(GetCallWaitingPatternLength(gen), 6240);
    EXPECT_EQ(GetThreeTonePatternLength(gen), 19200);
    EXPECT_EQ(GetBusyTonePatternLength(gen), 9600);
}

TEST_F(Patterns, BusyToneHalfSecondOnHalfSecondOff) {
    std::vector<int16_t> x(2 * 9600);
    GenerateBusyTonePattern(gen, x.data(), 9600);
    GenerateBusyTonePattern(gen, x.data() + 9600, 9600);
    ExpectCadence(x, {{0, 4800, true}, {4800, 9600, false}}, 4000, 425, 475);
    // The second second continues the phase of the first.
    std::vector<int16_t> second(x.begin() + 9600, x.end());
    ExpectCadence(second, {{0, 4800, true}, {4800, 9600, false}}, 4000, 425, 475, 4800);
}

TEST_F(Patterns, BlocksOf96GiveTheSameSamplesAsOneBlock) {
    std::vector<int16_t> whole(9600), blocks(9600);
    GenerateBusyTonePattern(gen, whole.data(), 9600);
    PatternGen* other = InitializePatternGen(nullptr, kRate);
    for (int i = 0; i < 9600; i += 96) GenerateBusyTonePattern(other, blocks.data() + i, 96);
    EXPECT_EQ(whole, blocks);
    // The same for the call-waiting cadence, whose periods do not fall on
    // block boundaries.
    std::vector<int16_t> cw(6240), cwBlocks(6240 + 96);
    GenerateCallWaitingTonePattern(gen, cw.data(), 6240);
    for (int i = 0; i < 6240; i += 96)
        GenerateCallWaitingTonePattern(other, cwBlocks.data() + i, 96);
    cwBlocks.resize(6240);
    EXPECT_EQ(cw, cwBlocks);
    DestroyPatternGen(other);
}

TEST_F(Patterns, CallWaitingCadence) {
    std::vector<int16_t> x(6240 + 960);
    EXPECT_EQ(GenerateCallWaitingTonePattern(gen, x.data(), 6240), 6240);
    GenerateCallWaitingTonePattern(gen, x.data() + 6240, 960);
    // 100 on, 125 off, 100 on, 125 off, 200 on, then the cadence repeats, so
    // the 200 ms tone runs straight into the next 100 ms.
    ExpectCadence(x,
                  {{0, 960, true},
                   {960, 2160, false},
                   {2160, 3120, true},
                   {3120, 4320, false},
                   {4320, 7200, true}},
                  4000, 425, 475);
}

TEST_F(Patterns, DialToneRestartsAfterAnotherPatternAndContinuesOtherwise) {
    std::vector<int16_t> busy(96), dial(192);
    GenerateBusyTonePattern(gen, busy.data(), 96);
    GenerateDialTonePattern(gen, dial.data(), 96);
    GenerateDialTonePattern(gen, dial.data() + 96, 96);
    ExpectCadence(dial, {{0, 192, true}}, 4000, 425, 425);  // phase 0, no jump
    // A dial tone longer than its first request (the period is n ms) never pauses.
    std::vector<int16_t> more(9600);
    GenerateDialTonePattern(gen, more.data(), 9600);
    ExpectCadence(more, {{0, 9600, true}}, 4000, 425, 425, 192);
}

TEST_F(Patterns, AmplitudeChangeAppliesToTheRunningPattern) {
    std::vector<int16_t> x(96);
    GenerateDialTonePattern(gen, x.data(), 96);
    SetPatternGenAmplitude(gen, 8000);
    GenerateDialTonePattern(gen, x.data(), 96);
    ExpectCadence(x, {{0, 96, true}}, 8000, 425, 425);
}

TEST_F(Patterns, ThreeToneFollowsPhaseAndEndsInSilence) {
    std::vector<int16_t> x(19200), y(19200);
    GenerateThreeTonePattern(gen, x.data());
    long steps = 0;
    const double freqs[] = {1000, 1400, 1800};
    double phase = 0;  // in turns; each tone continues the previous one's phase
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3168; ++i) {
            phase += freqs[k] / kRate;
            ++steps;
            ASSERT_NEAR(x[k * 3168 + i], 4000 * std::sin(2 * kPi * phase), Tolerance(4000))
                << k << " " << i;
        }
    }
    for (int i = 9504; i < 19200; ++i) ASSERT_EQ(x[i], 0) << i;
    EXPECT_EQ(gen->pattern, PATTERN_CUSTOM);
    // A second rendering is whole again, its first tone continuing the phase.
    GenerateThreeTonePattern(gen, y.data());
    for (int i = 0; i < 3168; ++i) {
        phase += 1000.0 / kRate;
        ASSERT_NEAR(y[i], 4000 * std::sin(2 * kPi * phase), Tolerance(4000)) << i;
    }
    for (int i = 9504; i < 19200; ++i) ASSERT_EQ(y[i], 0) << i;
}

TEST_F(Patterns, CallForwardTone) {
    std::vector<int16_t> x(9600);
    GenerateCallForwardTonePattern(gen, x.data());
    ExpectCadence(x,
                  {{0, 4800, false},
                   {4800, 6240, true},
                   {6240, 6432, false},
                   {6432, 7872, true},
                   {7872, 9600, false}},
                  8000, 500, 500);
}

TEST_F(Patterns, CustomToneContinuesThePreviousCustomPhase) {
    std::vector<int16_t> a(100), b(100);
    GenerateCustomTonePattern(gen, kRate, 600, 3000, a.data(), 100);
    GenerateBusyTonePattern(gen, b.data(), 50);  // another pattern in between
    GenerateCustomTonePattern(gen, kRate, 600, 3000, b.data(), 100);
    for (int i = 0; i < 100; ++i) ASSERT_NEAR(b[i], Sine(3000, 600, 101 + i), Tolerance(3000)) << i;
}

ProdTestThresholds Sweep(uint32_t start, uint32_t max) {
    ProdTestThresholds t{};
    t.PT_Echo_Response_Start_Freq = start;
    t.PT_Echo_Response_Max_Freq = max;
    return t;
}

TEST_F(Patterns, ProductionSweep) {
    std::vector<int16_t> x(50000, 1);
    const int n = GenerateProductionTestBuffer(gen, x.data(), Sweep(675, 4000), 50000);
    ASSERT_EQ(n, 34944);  // 45 tones 675..3975 Hz
    for (int i = 0; i < 384; ++i) ASSERT_EQ(x[i], 0);
    for (int k = 0; k < 45; ++k) {
        const int f = 675 + 75 * k;
        const int at = 384 + 768 * k;
        for (int i = 0; i < 384; ++i) {
            // Each tone starts at phase 0; the tone's sample precedes its step.
            ASSERT_NEAR(x[at + i], Sine(30000, f, i), 60) << f << " " << i;
            ASSERT_EQ(x[at + 384 + i], 0) << f << " " << i;
        }
    }
    EXPECT_EQ(x[n], 1);  // nothing beyond
    // The sweep's level does not leak into the next tone.
    std::vector<int16_t> dial(96);
    GenerateDialTonePattern(gen, dial.data(), 96);
    ExpectCadence(dial, {{0, 96, true}}, 4000, 425, 425);
}

TEST_F(Patterns, ProductionSweepBounds) {
    std::vector<int16_t> x(200000);
    struct Case {
        uint32_t start, max;
        int32_t capacity, samples;
    } cases[] = {
        {4000, 4000, 50000, 384},    // start not below the maximum: silence only
        {5000, 675, 50000, 384},     //
        {0, 10000, 50000, 49536},    // 64 steps fill the buffer, none beyond
        {0, 100000, 200000, 98688},  // tones stop below the sample rate (128 steps)
        {675, 4000, 100, 0},         // not even the leading silence fits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GenerateProductionTestBuffer(gen, x.data(), Sweep(c.start, c.max), c.capacity),
                  c.samples)
            << c.start << ".." << c.max;
    }
}

TEST(ToneGenerator, PeriodsOfZeroAreSkippedAndEmptyCadencesAreSilent) {
    const uint32_t cadence[] = {100, 0, 100, 50};
    ToneGenerator* t = InitializeToneGenerator(nullptr, cadence, 4, 4000, kRate, 425, 425, 1200);
    ASSERT_NE(t, nullptr);
    std::vector<int16_t> x(2400);
    GenerateToneSequence(t, x.data(), 2400);
    // 200 ms of tone (the empty silence is skipped), then 50 ms silence.
    ExpectCadence(x, {{0, 1920, true}, {1920, 2400, false}}, 4000, 425, 425);

    const uint32_t zeros[] = {0, 0};
    ConfigureToneGenerator(t, zeros, 2, 4000, 0, 425, 425, 1200);
    std::vector<int16_t> y(500, 1);
    GenerateToneSequence(t, y.data(), 500);
    for (int16_t s : y) ASSERT_EQ(s, 0);
    ConfigureToneGenerator(t, nullptr, 0, 4000, 0, 425, 425, 1200);
    y.assign(500, 1);
    GenerateToneSequence(t, y.data(), 500);
    for (int16_t s : y) ASSERT_EQ(s, 0);

    const uint32_t many[] = {10, 10, 10, 10, 10, 10, 10};  // more than five periods
    ConfigureToneGenerator(t, many, 7, 4000, 0, 425, 425, 1200);
    EXPECT_EQ(t->count, 5);
    DestroyToneGenerator(t);
    DestroyToneGenerator(nullptr);
}

}  // namespace
