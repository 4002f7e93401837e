/*
 * Runs the injector at 9600 samples per second, mostly in blocks of 96 samples (10 ms), and
 * compares the samples with computed signals or with other blocks. Settings go in through
 * DebugSignals_SetCfg, which restarts the oscillators, so the order of calls decides what a block
 * contains. The cases cover blocks left alone, sine level and clipping, the chirp restart, the
 * noise level and a DTMF digit.
 */
#include "drivers/jxusbvip/dsp/debug_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "drivers/jxusbvip/dsp/dtmf_gen.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

// Owns the injector for one test, so it is also freed when a failed assertion leaves the test
// early.
struct Injector {
    Injector() : ds(DebugSignals_Create(9600)) {}
    ~Injector() { DebugSignals_Destroy(ds); }
    DebugSignals* ds;
};

// Same values as the injector's defaults; only the type and the enabled flag vary.
DebugSignalCfg Cfg(ULONG type, ULONG enabled) {
    DebugSignalCfg c{1000, 1325, 1961, type, 4.0f, 10000, 10000, 10000, enabled};
    return c;
}

TEST(DebugSignals, DisabledLeavesBlocksAlone) {
    Injector i;
    ASSERT_NE(i.ds, nullptr);
    EXPECT_EQ(i.ds->captureCfg.signalType, kDebugSignalChirp);
    EXPECT_EQ(i.ds->playbackCfg.enabled, 0u);
    // Filled with 7 so that any write, even of silence, would show.
    std::vector<int16_t> block(96, 7);
    EXPECT_EQ(DebugSignals_OverrideCapture(i.ds, block.data(), 96), 0);
    EXPECT_EQ(DebugSignals_OverridePlayback(i.ds, block.data(), 96, nullptr), 0);
    EXPECT_EQ(block, std::vector<int16_t>(96, 7));
}

// Types that cannot be made are reported as injected, traced, and leave the block.
TEST(DebugSignals, UnusableTypesPassTheBlockThrough) {
    Injector i;
    TestTraceLines trace;
    const DebugSignalCfg dtmf = Cfg(kDebugSignalDtmf, 1);
    const DebugSignalCfg bad = Cfg(9, 1);
    // Capture gets a DTMF type without a generator and playback gets type 9, which does not exist,
    // so each call below takes a different path that writes nothing.
    DebugSignals_SetCfg(i.ds, &dtmf, &bad, '5');
    std::vector<int16_t> block(96, 7);
    EXPECT_EQ(DebugSignals_OverrideCapture(i.ds, block.data(), 96), 1);
    EXPECT_EQ(DebugSignals_OverridePlayback(i.ds, block.data(), 96, nullptr), 1);
    EXPECT_EQ(block, std::vector<int16_t>(96, 7));
    EXPECT_EQ(trace.Count("type is DTMFDigit, but no dtmfGenerator is available"), 1u);
    EXPECT_EQ(trace.Count("type isn't set to valid data, overridden doesn't take place"), 1u);
    // The whole record is traced, so the chirp rate appears although neither direction uses a
    // chirp.
    EXPECT_TRUE(trace.Has("Chirp num of Cycles = +4.000000"));
    EXPECT_TRUE(trace.Has("transmition enabled = 1"));
}

TEST(DebugSignals, SineJoinsAcrossBlocksAndSaturates) {
    Injector i;
    DebugSignalCfg sine = Cfg(kDebugSignalSine, 1);
    DebugSignals_SetCfg(i.ds, &sine, &sine, '5');
    std::vector<int16_t> a(192);
    // Two calls fill one buffer; the oscillator has to carry its phase from the first to the
    // second.
    DebugSignals_OverrideCapture(i.ds, a.data(), 96);
    DebugSignals_OverrideCapture(i.ds, a.data() + 96, 96);
    // One continuous 1 kHz sine of peak 10000 on the table's scale.
    for (int k = 0; k < 192; ++k) {
        const double want = 10000.0 * std::sin(2 * std::numbers::pi * 1000.0 * k / 9600.0);
        EXPECT_NEAR(a[k], want, 40.0) << k;
    }
    // A peak beyond full scale clips, it does not wrap round.
    sine.sinAmp = 60000;
    // Taken modulo the sample rate: 10600 % 9600 = 1000.
    sine.sinFreq = 9600 + 1000;  // the same samples as 1000 Hz
    DebugSignals_SetCfg(i.ds, &sine, &sine, '5');
    std::vector<int16_t> b(96);
    DebugSignals_OverrideCapture(i.ds, b.data(), 96);
    int clipped = 0;
    for (int k = 0; k < 96; ++k) {
        const double want = 60000.0 * std::sin(2 * std::numbers::pi * 1000.0 * k / 9600.0);
        // Well below the clipping level, where the samples must still follow the sine itself.
        if (std::fabs(want) < 16000) {
            EXPECT_NEAR(b[k], want, 250.0) << k;  // the table's steps, times six
        }
        if (std::abs(b[k]) == 32767) ++clipped;
        // Compared with 1.0 and not 0 because at k = 24, 48 and 72 the sine is zero, and rounding
        // leaves a tiny value of either sign.
        EXPECT_EQ(b[k] > 0, want > 1.0) << k;  // no sign flip from wrapping
    }
    // At a peak of 60000 the sine passes 32767 wherever its absolute value is above about 0.55,
    // which is 60 of these 96 samples.
    EXPECT_GT(clipped, 20);
}

TEST(DebugSignals, ChirpRestartsOnSetCfgAndNoiseRunsOn) {
    Injector i;
    const DebugSignalCfg chirp = Cfg(kDebugSignalChirp, 1);
    const DebugSignalCfg noise = Cfg(kDebugSignalNoise, 1);
    DebugSignals_SetCfg(i.ds, &chirp, &noise, '5');
    std::vector<int16_t> first(96), again(96), n1(96), n2(96);
    DebugSignals_OverrideCapture(i.ds, first.data(), 96);
    DebugSignals_OverridePlayback(i.ds, n1.data(), 96, nullptr);
    // At 4 sweeps per second one sweep takes 250 ms. After 31 blocks, or 310 ms, the chirp is on
    // its way down, so the comparison below holds only if direction, frequency and phase are all
    // restarted.
    for (int t = 0; t < 30; ++t) DebugSignals_OverrideCapture(i.ds, again.data(), 96);
    DebugSignals_SetCfg(i.ds, &chirp, &noise, '5');
    DebugSignals_OverrideCapture(i.ds, again.data(), 96);
    EXPECT_EQ(first, again);
    DebugSignals_OverridePlayback(i.ds, n2.data(), 96, nullptr);
    // The same restart does not touch the noise sequence, so the second block must differ from the
    // first.
    EXPECT_NE(n1, n2);
    // Chirp limits out of order or beyond the oscillator are held inside it.
    DebugSignalCfg wild = chirp;
    // Held to a chirp between 100 and 4800 Hz with 4800 sweeps per second, half the sample rate.
    wild.chirpStart = 70000;
    wild.chirpEnd = 100;
    wild.chirpCycles = 1e9f;
    DebugSignals_SetCfg(i.ds, &wild, &wild, '5');
    std::vector<int16_t> w(9600);
    EXPECT_EQ(DebugSignals_OverrideCapture(i.ds, w.data(), 9600), 1);
}

TEST(DebugSignals, NoiseLevelAndDtmfFromTheGenerator) {
    Injector i;
    const DebugSignalCfg noise = Cfg(kDebugSignalNoise, 1);
    DebugSignalCfg dtmf = Cfg(kDebugSignalDtmf, 1);
    DebugSignals_SetCfg(i.ds, &noise, &dtmf, '5');
    std::vector<int16_t> v(96 * 500);
    for (size_t at = 0; at < v.size(); at += 96) DebugSignals_OverrideCapture(i.ds, &v[at], 96);
    double sum = 0, sq = 0;
    for (int16_t x : v) {
        sum += x;
        sq += static_cast<double>(x) * x;
    }
    const double mean = sum / v.size();
    // The standard deviation over 48000 samples: a wnAmp of 10000 stands for 2500, a quarter of
    // it.
    EXPECT_NEAR(std::sqrt(sq / v.size() - mean * mean), 2500.0, 60.0);

    DTMF_Gen* gen = DTMF_Gen::Create(nullptr, 9600);
    ASSERT_NE(gen, nullptr);
    std::vector<int16_t> d(192, 0);
    EXPECT_EQ(DebugSignals_OverridePlayback(i.ds, d.data(), 96, gen), 1);
    EXPECT_EQ(DebugSignals_OverridePlayback(i.ds, d.data() + 96, 96, gen), 1);
    // 770 + 1336 Hz: the block carries energy at both and joins on.
    auto power = [&](double hz) {
        double re = 0, im = 0;
        for (int k = 0; k < 192; ++k) {
            re += d[k] * std::cos(2 * std::numbers::pi * hz * k / 9600);
            im += d[k] * std::sin(2 * std::numbers::pi * hz * k / 9600);
        }
        return re * re + im * im;
    };
    EXPECT_GT(power(770), 100 * power(1000));
    EXPECT_GT(power(1336), 100 * power(1000));
    // The injector only borrows the generator, so the test deletes it.
    delete gen;
}

}  // namespace
