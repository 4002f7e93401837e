/*
 * Checks the verdicts of the quality tester on hand-made 96-tap filters and constant sample
 * blocks. The shape cases also read the trace output, since the window limits are visible only
 * there. The white-noise case changes the configuration step by step on one tester, so its order
 * matters.
 */
#include "drivers/jxusbvip/dsp/quality_tester.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

struct Tester : ::testing::Test {
    void SetUp() override { tester = QualityTesterCreate(nullptr, 96); }
    void TearDown() override { QualityTesterDestroy(tester); }
    QualityTester* tester = nullptr;
};

TEST_F(Tester, SingleTapPassesAndItsWindowsAreClippedAtTheEnds) {
    TestTraceLines trace;
    std::vector<float> c(96, 0.0f);
    c[40] = 0.1f;
    EXPECT_EQ(TestCoeffs(tester, c.data()), 1);
    EXPECT_EQ(tester->maxTapIndex, 40u);
    EXPECT_TRUE(trace.Has("TestCoeffs. first leftTap = 32. first rightTap = 47\n"));
    EXPECT_TRUE(trace.Has("TestCoeffs. second leftTap = 24. second rightTap = 55\n"));
    EXPECT_TRUE(trace.Has("Check Energy: (db) =  = -20.1"));

    // A negative peak at tap 3 is found by magnitude, and 3 - 8 is clipped to 0.
    c[40] = 0.0f;
    c[3] = -0.2f;
    trace.Clear();
    EXPECT_EQ(TestCoeffs(tester, c.data()), 1);
    EXPECT_TRUE(trace.Has("first leftTap = 0. first rightTap = 10\n"));
    c[3] = 0.0f;
    // Here the right end is clipped: 90 + 15 = 105 becomes 95.
    c[90] = 0.2f;
    trace.Clear();
    EXPECT_EQ(TestCoeffs(tester, c.data()), 1);
    EXPECT_TRUE(trace.Has("second leftTap = 74. second rightTap = 95\n"));
}

// All zeros give 0/0, which fails. Evenly spread noise puts roughly a third of its energy into the
// 32-tap window, far from the required 1.5 dB; the fixed seed keeps the trials repeatable.
TEST_F(Tester, ZeroAndRandomFiltersFail) {
    std::vector<float> c(96, 0.0f);
    EXPECT_EQ(TestCoeffs(tester, c.data()), 0);
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    for (int trial = 0; trial < 20; ++trial) {
        for (float& v : c) v = dist(rng);
        EXPECT_EQ(TestCoeffs(tester, c.data()), 0) << trial;
    }
}

TEST_F(Tester, WhiteNoiseTestNeedsMoreThanItsThresholdOfEchoReturnLossEnhancement) {
    std::vector<float> c(96, 0.0f);
    c[40] = 0.1f;
    std::vector<int16_t> capture(96, 1000);
    std::vector<int16_t> residual(96, 600);  // 4.4 dB below the capture
    // Without the white-noise test nothing is accumulated.
    QualityTester_AccumulateEnergy(tester, capture.data(), residual.data(), 96);
    EXPECT_EQ(tester->captureEnergy, 0.0f);
    TesterConfig cfg = tester->cfg;
    cfg.whiteNoiseTest = 1;
    Tester_SetCoeffs(tester, &cfg);
    QualityTester_AccumulateEnergy(tester, capture.data(), residual.data(), 96);
    EXPECT_EQ(TestECQuality(tester, c.data()), 0);
    // Drops the first measurement's sums but keeps the white-noise test enabled. The new energies
    // are 96 and 24, a ratio of 4 or about 6.02 dB, above the 5 dB threshold.
    QualityTesterReset(tester, 96);
    std::fill(residual.begin(), residual.end(), 500);  // 6 dB below
    QualityTester_AccumulateEnergy(tester, capture.data(), residual.data(), 96);
    EXPECT_EQ(TestECQuality(tester, c.data()), 1);
    // The new configuration leaves the energies in place, so the 6 dB measurement alone decides.
    cfg.shapeTest = 0;
    Tester_SetCoeffs(tester, &cfg);
    std::fill(c.begin(), c.end(), 0.0f);
    EXPECT_EQ(TestECQuality(tester, c.data()), 1);  // the shape is not looked at
}

}  // namespace
