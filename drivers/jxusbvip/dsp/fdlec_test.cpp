/*
 * Runs the line echo canceller against a simulated line and checks its geometry, state sequence,
 * traces, filter and output. The fixture gives a test a fresh canceller, and Start puts it into
 * training. EchoLine::Tick then passes a far-end block through the canceller, builds the captured
 * block from what was really played and has its echo cancelled, so both directions advance
 * together by 96 samples. Tests read the fields of FDLEC directly between ticks, which ties them
 * to its layout.
 */
#include "drivers/jxusbvip/dsp/fdlec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

constexpr uint32_t kBlock = 96;

// A line whose hybrid returns gain x the far end, delay samples later, with
// Gaussian far-end noise (or silence) played every tick.
struct EchoLine {
    // The queue starts with delay zeros, so its front is the sample played delay samples before
    // the newest one. The fixed default seed makes runs repeatable.
    explicit EchoLine(uint32_t delay, float gain, float level, int32_t seed = 77)
        : gain(gain), played(delay, 0) {
        std::memset(&noise, 0, sizeof noise);
        noise.seed = seed;
        noise.amplitude = level;
    }

    // One tick: the far-end block (through the canceller's far end), then the
    // captured block with its echo, through the canceller.
    bool Tick(FDLEC* ec, std::vector<int16_t>& out, int16_t nearValue = 0) {
        std::vector<int16_t> far(kBlock);
        WhiteNoise_Generate(&noise, far.data(), kBlock);
        // During white-noise training this call replaces far in place, so the samples are queued
        // for the echo only afterwards: the line must return what was played, not what was
        // offered.
        FDLEC_ProcessFarEnd(ec, far.data(), kBlock);
        capture.assign(kBlock, 0);
        for (uint32_t i = 0; i < kBlock; ++i) {
            played.push_back(far[i]);
            // The near-end value changes sign from sample to sample, a tone at half the sampling
            // rate with no DC in it, so the canceller's DC filter does not take it away.
            capture[i] =
                static_cast<int16_t>(gain * played.front() + (i % 2 ? nearValue : -nearValue));
            played.pop_front();
        }
        // A copy is needed because FDLEC_PROCESS overwrites capture with its DC-filtered form.
        echo = capture;
        out.assign(kBlock, 0);
        return FDLEC_PROCESS(ec, capture.data(), out.data(), kBlock);
    }

    WhiteNoiseGen noise;
    float gain;
    std::deque<int16_t> played;
    std::vector<int16_t> capture, echo;
};

// Mean square of a block, summed in double because 96 full-scale samples squared reach about 1e11,
// beyond 32 bits.
double Power(const std::vector<int16_t>& x) {
    double s = 0;
    for (int16_t v : x) s += static_cast<double>(v) * v;
    return s / x.size();
}

struct Fdlec : ::testing::Test {
    void SetUp() override {
        ec = FDLEC_Create();
        ASSERT_NE(ec, nullptr);
    }
    void TearDown() override { FDLEC_Destroy(ec); }
    // The reset comes first, so that training begins with cleared coefficients and with the ring
    // at its starting positions.
    void Start() {
        FDLEC_Reset(ec);
        FDLEC_SetState(ec, EC_AHD_TRAINING);
    }
    FDLEC* ec = nullptr;
};

TEST_F(Fdlec, GeometryFollowsTheConfiguration) {
    EXPECT_EQ(ec->echoFilterLength, 96u);
    // 96 + 1070 + 500 = 1666 entries; the write position is 1070 + 48 + 20 = 1138.
    EXPECT_EQ(ec->historyLength, 1666u);
    EXPECT_EQ(ec->writeIndex, 1138u);
    EchoCfg cfg = ec->cfg;
    // 98 rounds down to 96 taps, so the geometry stays as it was.
    cfg.length = 98;
    FDLEC_SetEchoCfg(ec, &cfg);
    EXPECT_EQ(ec->echoFilterLength, 96u);
    EXPECT_EQ(ec->historyLength, 1666u);

    // A new geometry takes new buffers and new ring positions at once, so the
    // canceller can run before the next reset.
    Start();
    EchoLine line(1090, 0.1f, 3000.0f);
    std::vector<int16_t> out;
    for (int t = 0; t < 30; ++t) line.Tick(ec, out);
    cfg.length = 64;
    cfg.delay = 300;
    // The change arrives in mid-training. H becomes 64 + 300 + 500 = 864 and the state falls back
    // to bypass, so training needs a new Start.
    FDLEC_SetEchoCfg(ec, &cfg);
    EXPECT_EQ(ec->echoFilterLength, 64u);
    EXPECT_EQ(ec->historyLength, 864u);
    EXPECT_EQ(ec->readIndex, 0u);
    EXPECT_EQ(ec->writeIndex, 300u + 32 + 20);
    EXPECT_EQ(ec->state, EC_BYPASS);
    for (int t = 0; t < 30; ++t) line.Tick(ec, out);
    Start();
    for (int t = 0; t < 300; ++t) line.Tick(ec, out);

    // Out-of-range geometries are refused whole.
    TestTraceLines trace;
    // Two lengths below the minimum of 4, then the first multiple of 4 above 1024, then the
    // largest 32-bit value.
    for (uint32_t length : {0u, 2u, 1028u, 0xFFFFFFFFu}) {
        cfg.length = length;
        cfg.delay = 300;
        FDLEC_SetEchoCfg(ec, &cfg);
        EXPECT_EQ(ec->echoFilterLength, 64u) << length;
    }
    cfg.length = 96;
    // With this delay an unchecked 96 + delay + 500 would wrap round in 32 bits to 580, which
    // looks like a plausible history length.
    cfg.delay = 0xFFFFFFF0u;
    FDLEC_SetEchoCfg(ec, &cfg);
    EXPECT_EQ(ec->echoDelay, 300u);
    EXPECT_TRUE(trace.Has("out of range, configuration kept"));
}

TEST_F(Fdlec, DefaultTrainingFindsTheEchoAndRemovesIt) {
    TestTraceLines trace;
    Start();
    EchoLine line(1090, 0.1f, 3000.0f);
    std::vector<int16_t> out;
    std::vector<int32_t> states;
    bool results = true;
    // The capture is left DC-filtered in place, the filter running on across
    // blocks and states: 0.96 (1 - z^-1)^2 / (1 - 0.96 z^-1)^2, saturated.
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int t = 0; t < 200; ++t) {
        // Tick stands on the left of the && so that it still runs after an earlier failure.
        results = line.Tick(ec, out) && results;
        // Records a state only when it changes. EC_AHD_TRAINING is not in the expected list
        // because the canceller has already moved on from it when the first tick ends.
        if (states.empty() || states.back() != ec->state) states.push_back(ec->state);
        for (uint32_t i = 0; i < kBlock; ++i) {
            const float in = line.echo[i];
            const float y = 0.96f * in - 1.92f * x1 + 0.96f * x2 + 1.92f * y1 - 0.9216f * y2;
            // The older values are shifted before the newer ones overwrite them, and y1 takes the
            // unsaturated result: clipping applies to the output only and does not feed back into
            // the filter.
            x2 = x1, x1 = in, y2 = y1, y1 = y;
            const int16_t want = y >= 32767.0f    ? int16_t{32767}
                                 : y <= -32767.0f ? int16_t{-32767}
                                                  : static_cast<int16_t>(y);
            ASSERT_EQ(line.capture[i], want) << "tick " << t << " sample " << i;
        }
    }
    EXPECT_TRUE(results);
    EXPECT_EQ(states, (std::vector<int32_t>{EC_COUNT_DELAY, EC_FAST_TRAINING_SUPPRESS,
                                            EC_FD_STEADY_TRACK}));
    int peak = 0;
    for (int k = 1; k < 96; ++k) {
        if (std::fabs(ec->echoCoeff[k]) > std::fabs(ec->echoCoeff[peak])) peak = k;
    }
    // Tap k weighs the sample played 1070 + 48 + 20 - k samples earlier; for the line's delay of
    // 1090 that gives k = 48, the middle of the filter, whose value should be the line gain.
    EXPECT_EQ(peak, 48);
    EXPECT_NEAR(ec->echoCoeff[48], 0.1f, 0.01f);
    // 30 dB and more of echo return loss enhancement.
    EXPECT_LT(Power(out), Power(line.echo) / 1000);

    const std::vector<std::string> expected = {
        "LEC: FDLEC_Reset\n",
        "LEC: echo state set to count delay before training\r\n",
        "LEC: state length = 1166 (1070)\r\n",
        "LEC: protection for div zero\r\n",
        "LEC: echo state set to fast echo training and suppress echo\r\n",
        "max index of tap returns 48 \n",
        "LEC: echo state set to full duplex stedy state track echo\r\n",
    };
    size_t at = 0;
    // The expected lines must appear in this order, but other lines may stand between them. Each
    // is compared up to its first line end, and a failure names the first one not found.
    for (const std::string& l : trace.Lines()) {
        if (at < expected.size() &&
            l.find(expected[at].substr(0, expected[at].find_first_of("\r\n"))) !=
                std::string::npos) {
            ++at;
        }
    }
    EXPECT_EQ(at, expected.size()) << (at < expected.size() ? expected[at] : "");
}

TEST_F(Fdlec, SilentFarEndPassesTheCaptureAndDoesNotCountTowardsTraining) {
    Start();
    EchoLine line(1090, 0.1f, 0.0f);
    std::vector<int16_t> out;
    // The delay count of 1166 samples takes 13 blocks of 96 (1248 samples), so after 14 ticks fast
    // training has begun.
    for (int t = 0; t < 14; ++t) line.Tick(ec, out, 700);
    ASSERT_EQ(ec->state, EC_FAST_TRAINING_SUPPRESS);
    for (int t = 0; t < 20; ++t) {
        line.Tick(ec, out, 700);
        ASSERT_EQ(out, line.capture);
    }
    EXPECT_EQ(ec->stateCounter, 0u);
}

TEST_F(Fdlec, StatesOutsideTheTableEnterBypass) {
    TestTraceLines trace;
    Start();
    // 6 and 7 are gaps in EchoState, 12 is just past its last value and -1 lies below it.
    for (int32_t bad : {6, 7, 12, -1}) {
        // Leaves bypass first, so that the bypass seen afterwards must come from the bad value.
        FDLEC_SetState(ec, EC_FD_TRACK);
        FDLEC_SetState(ec, bad);
        EXPECT_EQ(FDLEC_GetState(ec), EC_BYPASS) << bad;
    }
    EXPECT_TRUE(trace.Has("LEC: setState ERROR: illegal state\r\n"));
}

TEST_F(Fdlec, WhiteNoiseTrainingMutesOneBlockThenPlaysNoise) {
    EchoCfg cfg = ec->cfg;
    cfg.whiteNoiseTrain = 1;
    cfg.fastEchoBeta = 2e-9f;  // plain LMS needs a step for a 5000-amplitude signal
    cfg.fastEchoBetaDecay = 1.0f;
    cfg.fastEchoBetaDuration = 4800;
    FDLEC_SetEchoCfg(ec, &cfg);
    TestTraceLines trace;
    Start();
    EXPECT_TRUE(trace.Has("LEC: starting Autonomic Half Duplex training...\r\n"));
    EXPECT_EQ(ec->trainingLength, 4800u + 192);
    std::vector<int16_t> far(kBlock, 1234), out(kBlock), capture(kBlock, 0);
    FDLEC_ProcessFarEnd(ec, far.data(), kBlock);
    EXPECT_EQ(far, std::vector<int16_t>(kBlock, 0));
    uint32_t played = 0;
    // 4992 samples of noise are 52 blocks, so blocks 0 to 51 are replaced and the remaining 18
    // must come through as 1234.
    for (int t = 0; t < 70; ++t) {
        std::fill(far.begin(), far.end(), 1234);
        FDLEC_ProcessFarEnd(ec, far.data(), kBlock);
        const bool noise = far != std::vector<int16_t>(kBlock, 1234);
        ASSERT_EQ(noise, played < 4800 + 192) << t;
        if (noise) played += kBlock;
        FDLEC_PROCESS(ec, capture.data(), out.data(), kBlock);
        // The 13th processed block completes the delay count of 1166 samples.
        if (t == 12) {
            EXPECT_EQ(ec->state, EC_FAST_TRAINING);
        }
    }
    EXPECT_EQ(played, 4800u + 192);
    EXPECT_EQ(ec->trainingPhase, 0);
}

// Plain LMS with the default step diverges on the 5000-amplitude training
// noise within a block: the filter that is no longer finite is reset and
// trained again (traced), and the line is heard meanwhile, not the silence a
// filter of NaNs would leave for the rest of the call.
TEST_F(Fdlec, FilterThatDivergesIsResetAndTrainedAgain) {
    EchoCfg cfg = ec->cfg;
    cfg.whiteNoiseTrain = 1;
    FDLEC_SetEchoCfg(ec, &cfg);
    TestTraceLines trace;
    Start();
    EchoLine line(1090, 0.1f, 3000.0f);
    std::vector<int16_t> out;
    int silentBlocks = 0;
    for (int t = 0; t < 500; ++t) {
        line.Tick(ec, out);
        for (uint32_t k = 0; k < ec->echoFilterLength; ++k) {
            ASSERT_TRUE(std::isfinite(ec->echoCoeff[k])) << "tick " << t << " tap " << k;
        }
        // Only blocks whose DC-filtered capture holds something count, since silence in may
        // rightly give silence out.
        const bool heard = line.capture != std::vector<int16_t>(kBlock, 0);
        silentBlocks += heard && out == std::vector<int16_t>(kBlock, 0);
    }
    EXPECT_EQ(silentBlocks, 0);
    EXPECT_TRUE(trace.Has("LEC: the filter is no longer finite: reset, training again\n"));
}

TEST_F(Fdlec, SavedCoefficientsComeBackExactlyAfterAReset) {
    Start();
    EchoLine line(1090, 0.1f, 3000.0f);
    std::vector<int16_t> out;
    // About 13 blocks go to the delay count, which leaves some 47 blocks of adaptation to give the
    // filter values worth saving.
    for (int t = 0; t < 60; ++t) line.Tick(ec, out);
    const std::vector<float> trained(ec->echoCoeff, ec->echoCoeff + 96);
    FDLEC_SetCoeffsToSave(ec);
    FDLEC_Reset(ec);
    EXPECT_EQ(ec->echoCoeff[48], 0.0f);
    FDLEC_GetCoeffsFromSaved(ec);
    // Compared bit for bit: saving and restoring must not convert or round the coefficients.
    EXPECT_EQ(std::memcmp(trained.data(), ec->echoCoeff, 96 * sizeof(float)), 0);
    uint32_t length = 0;
    EXPECT_EQ(FDLEC_GetCoeffs(ec, &length), ec->echoCoeff);
    EXPECT_EQ(length, 96u);
    EXPECT_EQ(FDLEC_GetCoeffs(nullptr, &length), nullptr);
    FDLEC_SetCoeffsToSave(nullptr);  // no canceller: nothing happens
}

TEST_F(Fdlec, FailedQualityTestIsReportedOnceAndTrackingGoesOn) {
    TesterConfig strict = ec->tester->cfg;
    // The rest of the tester's configuration is kept, so this threshold alone causes the failure.
    strict.absEnergyThreshold = 10.0f;  // no filter of this line can pass
    Tester_SetCoeffs(ec->tester, &strict);
    TestTraceLines trace;
    Start();
    EchoLine line(1090, 0.1f, 3000.0f);
    std::vector<int16_t> out;
    int failures = 0;
    // The loop runs well past the end of training, so a failure reported again while tracking
    // would raise the count above 1.
    for (int t = 0; t < 200; ++t) failures += !line.Tick(ec, out);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(ec->state, EC_FD_STEADY_TRACK);
    EXPECT_TRUE(trace.Has("FDLEC_PROCESS returns FALSE\n"));
    EXPECT_EQ(FDLEC_TestCoeffs(ec), 0);
    EXPECT_TRUE(trace.Has("TEST COEFFS FAILED\n"));
}

// The residual and the DC filter saturate instead of wrapping round.
TEST_F(Fdlec, OutputsSaturate) {
    FDLEC_SetState(ec, EC_FILTER_ONLY);
    // The echo estimate becomes -4 x 20000 = -80000, and subtracting it pushes the residual far
    // above 32767.
    ec->echoCoeff[48] = -4.0f;
    std::vector<int16_t> far(kBlock, 20000), capture(kBlock), out(kBlock);
    for (int t = 0; t < 20; ++t) {
        FDLEC_ProcessFarEnd(ec, far.data(), kBlock);
        // A full-scale square wave with a period of 8 samples; its jumps of 65535 make the DC
        // filter overshoot the 16-bit range as well.
        for (uint32_t i = 0; i < kBlock; ++i) capture[i] = (i / 4) % 2 ? 32767 : -32768;
        FDLEC_PROCESS(ec, capture.data(), out.data(), kBlock);
        for (uint32_t i = 0; i < kBlock; ++i) {
            // Both outputs clip at -32767, so -32768, although present in the input, must not
            // appear in either.
            ASSERT_NE(capture[i], -32768);
            ASSERT_NE(out[i], -32768);
        }
    }
    // Looks at the last block, by which time the far end has long passed the 1090 samples that
    // separate it from tap 48.
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
}

TEST_F(Fdlec, UpdateEchoDelayMovesTheWritePositionWithinTheRing) {
    // The write position moves with the delay: 1138 + 20 = 1158, then 1158 - 40 = 1118. The
    // refused 5000 exceeds the history of 1666 entries.
    FDLEC_UpdateEchoDelay(ec, 1090);
    EXPECT_EQ(ec->echoDelay, 1090u);
    EXPECT_EQ(ec->writeIndex, 1158u);
    FDLEC_UpdateEchoDelay(ec, 1050);
    EXPECT_EQ(ec->writeIndex, 1118u);
    FDLEC_UpdateEchoDelay(ec, 5000);  // the history cannot hold it
    EXPECT_EQ(ec->echoDelay, 1050u);
}

}  // namespace
