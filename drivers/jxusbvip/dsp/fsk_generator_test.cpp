/*
 * Checks the oscillator against sine models worked out in double precision and against
 * hand-computed samples. Tests that need a record take it from Osc, render into a local buffer and
 * compare samples or the fields left behind. Phase lives in the record between calls, so a test
 * that renders twice for comparison resets or clears the phases first. Tolerances cover the
 * 1024-step table and its truncation, not drift.
 */
#include "drivers/jxusbvip/dsp/fsk_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Ties one pool record to a scope: the null argument makes the initializer allocate, and the
// destructor gives the record back even when an ASSERT leaves the test early.
struct Osc {
    explicit Osc(int32_t rate, int32_t amplitude = 5000)
        : gen(InitializeFskGenerator(nullptr, rate, amplitude)) {}
    ~Osc() { DestroyFskGenerator(gen); }
    FskGenerator* gen;
};

// Amplitude of the component at f over a whole number of periods.
double ComponentAmplitude(const std::vector<int16_t>& x, double f, double rate) {
    // Correlating with both cosine and sine makes the result independent of the tone's phase. A
    // tone of peak A over n samples gives a hypotenuse of A x n / 2, hence the factor 2 / n.
    double re = 0, im = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        re += x[i] * std::cos(2 * kPi * f * i / rate);
        im += x[i] * std::sin(2 * kPi * f * i / rate);
    }
    return 2 * std::hypot(re, im) / x.size();
}

TEST(FskGenerator, QuarterSineTableIsTruncatedSine) {
    for (int k = 0; k < kFskSineTableSize; ++k) {
        const double exact = 30000.0 * std::sin(2 * kPi * k / 1024);
        // The 1e-9 keeps a product that rounding left just under a whole number from being
        // truncated to one less; at k = 256 the exact value is 30000. Entry 1 is 184.08 before
        // truncation.
        EXPECT_EQ(FskSineTableEntry(k), static_cast<int>(std::trunc(exact + 1e-9))) << k;
    }
    EXPECT_EQ(FskSineTableEntry(0), 0);
    EXPECT_EQ(FskSineTableEntry(1), 184);
    EXPECT_EQ(FskSineTableEntry(128), 21213);
    EXPECT_EQ(FskSineTableEntry(256), 30000);
}

TEST(FskGenerator, LookupSineCoversTheTurnWithSymmetry) {
    EXPECT_EQ(LookupSine(0), 0);
    EXPECT_EQ(LookupSine(256), 30000);
    EXPECT_EQ(LookupSine(512), 0);
    EXPECT_EQ(LookupSine(768), -30000);
    // The first half turn mirrors about index 256 and the second half is its negative, so a
    // quarter-wave table is enough. Truncation loses less than 1, which sets the tolerance.
    for (int i = 1; i < 512; ++i) {
        EXPECT_EQ(LookupSine(i), LookupSine(512 - i)) << i;
        EXPECT_EQ(LookupSine(i + 512), -LookupSine(i)) << i;
        EXPECT_NEAR(LookupSine(i), 30000.0 * std::sin(2 * kPi * i / 1024), 1.0) << i;
    }
}

TEST(FskGenerator, StreamBitsAreMostSignificantFirst) {
    // Only the first and last bits are set. A reader that took the least significant bit first
    // would find them at indexes 7 and 8 instead of 0 and 15.
    const uint8_t stream[] = {0x80, 0x01};
    EXPECT_EQ(GetStreamBit(stream, 0), 1);
    for (int b = 1; b < 15; ++b) EXPECT_EQ(GetStreamBit(stream, b), 0) << b;
    EXPECT_EQ(GetStreamBit(stream, 15), 1);
}

TEST(FskGenerator, InitializeAndResetSetTheDocumentedFields) {
    Osc osc(9600, 5000);
    FskGenerator* g = osc.gen;
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->freq1, 1200);
    EXPECT_EQ(g->freq2, 2200);
    EXPECT_EQ(g->baudRate, 1200);
    EXPECT_EQ(g->amplitude1, 5000);
    EXPECT_EQ(g->amplitude2, 5000);
    // Phases, frequencies and baud rate are moved off their defaults first, so the checks below
    // can tell what a reset restores from what it leaves alone.
    SetFskPhases(g, 100, 200);
    SetFskFrequencies(g, 1300, 2100);
    g->baudRate = 75;
    ResetFskGenerator(g, 0);  // 0 keeps the rate
    EXPECT_EQ(g->sampleRate, 9600);
    EXPECT_EQ(g->baudRate, 1200);
    EXPECT_EQ(g->phase1, 0);
    EXPECT_EQ(g->phase2, 0);
    EXPECT_EQ(g->freq1, 1300);  // the frequencies stay

    // The 600 baud checked below must be stored after the reset inside this call, because a reset
    // puts 1200 there.
    EXPECT_EQ(InitializeFskGenerator(g, 16000, 1, 2, 697, 1209, 600), g);  // reuses the record
    EXPECT_EQ(g->sampleRate, 16000);
    EXPECT_EQ(g->amplitude2, 2);
    EXPECT_EQ(g->freq2, 1209);
    EXPECT_EQ(g->baudRate, 600);
    DestroyFskGenerator(nullptr);
}

// Samples per byte and per bit: 8 per bit at 9600 Hz; at 16000 Hz bit b ends
// at (b + 1) x 16000 / 1200, so bits last 13, 13, 14, ... samples.
TEST(FskGenerator, FskBitTimingIsSampleExact) {
    std::vector<int16_t> out(2000);
    {
        Osc osc(9600);
        const uint8_t one = 0x5A;
        // 8 bits x 9600 / 1200 is 64 samples. With no bytes the count is 0.
        EXPECT_EQ(GenerateSamples(osc.gen, &one, 1, out.data()), 64);
        EXPECT_EQ(GenerateSamples(osc.gen, &one, 0, out.data()), 0);
    }
    Osc osc(16000);
    const uint8_t bytes[3] = {0xA5, 0x0F, 0xC3};
    // 24 bits x 16000 / 1200 is exactly 320, so the last bit ends on a whole sample.
    ASSERT_EQ(GenerateSamples(osc.gen, bytes, 3, out.data()), 320);
    // Phase model: each sample advances by the frequency of the bit it lies in.
    ResetFskGenerator(osc.gen, 0);
    // The model starts at phase 0, which is where the reset put the record after the first
    // rendering had moved it.
    int64_t phase = 0;
    int bit = 0;
    std::vector<int16_t> again(320);
    GenerateSamples(osc.gen, bytes, 3, again.data());
    for (int s = 0; s < 320; ++s) {
        while (s >= (bit + 1) * 16000 / 1200) ++bit;
        // The phase moves before the sample is taken, so the first sample, in a 1 bit, is at phase
        // 1200. One table step is at most about 31 at peak 5000, which the tolerance of 40 covers
        // along with truncation.
        phase = (phase + (GetStreamBit(bytes, bit) ? 1200 : 2200)) % 16000;
        EXPECT_NEAR(again[s], 5000 * std::sin(2 * kPi * phase / 16000.0), 40) << s;
    }
}

TEST(FskGenerator, FskKeepsPhaseAcrossBitsAndCalls) {
    Osc osc(9600);
    const uint8_t stream[4] = {0x55, 0x33, 0x0F, 0xFF};
    std::vector<int16_t> whole(256), parts(256);
    GenerateSamples(osc.gen, stream, 4, whole.data());
    ResetFskGenerator(osc.gen, 0);
    // Splitting by byte can match the single call because each bit lasts exactly 8 samples at 9600
    // Hz, so no fraction of a sample is lost between calls. The phase is deliberately not reset
    // inside the loop.
    for (int i = 0; i < 4; ++i) GenerateSamples(osc.gen, stream + i, 1, parts.data() + 64 * i);
    EXPECT_EQ(whole, parts);
    // No jump: consecutive samples of a continuous-phase signal at <= 2200 Hz
    // differ by at most 2 pi 2200 / 9600 of the peak.
    for (size_t i = 1; i < whole.size(); ++i)
        EXPECT_LE(std::abs(whole[i] - whole[i - 1]), 5000 * 2 * kPi * 2200 / 9600 + 40) << i;
}

struct DualCase {
    int32_t f1, f2, amplitude;
    double expect1, expect2;  // component peaks
    int32_t peak;             // largest sample
};

TEST(FskGenerator, DualToneHalvesTheSum) {
    const DualCase cases[] = {
        {425, 425, 4000, 4000, 4000, 4000},  // one tone at full amplitude
        {425, 475, 4000, 2000, 2000, 4000},  // two tones at half amplitude
        {2750, 2130, 20000, 10000, 10000, 20000},
    };
    for (const DualCase& c : cases) {
        Osc osc(9600, c.amplitude);
        SetFskFrequencies(osc.gen, c.f1, c.f2);
        // One second of samples holds a whole number of periods of each whole-hertz frequency, so
        // 425 and 475 Hz do not leak into each other's measurement.
        std::vector<int16_t> out(9600);
        EXPECT_EQ(GenerateDualToneSamples(osc.gen, out.data(), 9600), 9600);
        // With equal frequencies both oscillators fall into one component: (4000 + 4000) / 2 =
        // 4000. With different ones each component keeps half its peak, 2000.
        if (c.f1 == c.f2) {
            EXPECT_NEAR(ComponentAmplitude(out, c.f1, 9600), c.expect1, c.expect1 * 0.01);
        } else {
            EXPECT_NEAR(ComponentAmplitude(out, c.f1, 9600), c.expect1, c.expect1 * 0.01);
            EXPECT_NEAR(ComponentAmplitude(out, c.f2, 9600), c.expect2, c.expect2 * 0.01);
        }
        int peak = 0;
        for (int16_t s : out) peak = std::max(peak, std::abs(static_cast<int>(s)));
        EXPECT_LE(peak, c.peak);
        // The lower bound requires the crests of the two tones to nearly coincide somewhere in the
        // second, where the halved peaks add up again.
        EXPECT_GE(peak, c.peak * 0.98) << c.f1 << "+" << c.f2;
    }
}

TEST(FskGenerator, DualToneAdvancesBeforeTheSampleAndToneAfter) {
    Osc osc(9600, 30000);
    SetFskFrequencies(osc.gen, 2400, 2400);  // a quarter turn per sample
    int16_t dual[4];
    GenerateDualToneSamples(osc.gen, dual, 4);
    // The first sample is already at phase 2400 of 9600, a quarter turn and the table's peak.
    EXPECT_EQ(dual[0], 30000);
    EXPECT_EQ(dual[1], 0);
    EXPECT_EQ(dual[2], -30000);
    EXPECT_EQ(dual[3], 0);
    ClearFskPhases(osc.gen);
    int16_t tone[4];
    GenerateToneSamples(osc.gen, 2400, tone, 4);
    // The single tone starts at the stored phase 0, so the same four values appear one sample
    // later.
    EXPECT_EQ(tone[0], 0);
    EXPECT_EQ(tone[1], 30000);
    EXPECT_EQ(tone[2], 0);
    EXPECT_EQ(tone[3], -30000);
    // Frequency 0 holds the sine of the stored phase.
    SetFskPhases(osc.gen, 2400, 2400);
    GenerateToneSamples(osc.gen, 0, tone, 4);
    for (int16_t s : tone) EXPECT_EQ(s, 30000);
    SetFskFrequencies(osc.gen, 0, 0);
    ClearFskPhases(osc.gen);
    GenerateDualToneSamples(osc.gen, dual, 4);
    for (int16_t s : dual) EXPECT_EQ(s, 0);
}

TEST(FskGenerator, ChirpSweepsUpAndReflectsAtTheEnds) {
    Osc osc(9600, 10000);
    int16_t block[96];
    int rising = 1;
    // 1325..1961 Hz at 4 sweeps/s: 0.265 Hz per sample, one rise in 2400
    // samples, a rise and a fall in 0.5 s.
    rising = GenerateChirpSamples(osc.gen, 1325, 1961, 4.0f, rising, block, 96);
    EXPECT_EQ(rising, 1);
    // 1325 + 25.44 + 0.5 truncates to 1350: the frequency carried to the next block is rounded to
    // whole hertz.
    EXPECT_EQ(osc.gen->phase2, static_cast<int>(1325 + 96 * 0.265 + 0.5));
    // A rise or a fall takes about 25 blocks of 96 samples, so turns come near blocks 25, 50, 75
    // and 100: two downward and two upward within the 110 blocks.
    int lowest = 1 << 30, highest = 0, turnsDown = 0, turnsUp = 0;
    for (int b = 1; b < 110; ++b) {  // 1.1 s
        int next = GenerateChirpSamples(osc.gen, 1325, 1961, 4.0f, rising, block, 96);
        turnsDown += rising && !next;
        turnsUp += !rising && next;
        rising = next;
        lowest = std::min(lowest, osc.gen->phase2);
        highest = std::max(highest, osc.gen->phase2);
    }
    EXPECT_GE(lowest, 1325);
    EXPECT_LE(highest, 1961);
    // The frequency is only seen at block ends and moves 25.44 Hz per block, so the highest value
    // seen may fall up to 26 Hz short of the top.
    EXPECT_GE(highest, 1961 - 26);
    EXPECT_EQ(turnsDown, 2);
    EXPECT_EQ(turnsUp, 2);
}

TEST(FskGenerator, SilenceIsZeros) {
    // The fill value 7 makes both the cleared samples and the untouched one after them visible.
    std::vector<int16_t> out(50, 7);
    EXPECT_EQ(GenerateSilenceSamples(nullptr, out.data(), 40), 40);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], 0);
    EXPECT_EQ(out[40], 7);
}

}  // namespace
