/*
 * Checks the detector against worked numbers: how many samples the smoothed far-end energy needs
 * to pass its threshold, how long double talk blocks adaptation, and how the block form and the
 * settings behave. The fixture gives each test its own record, and successive calls build on the
 * state that earlier ones left, so the order of calls inside a test matters. The far-end windows
 * are constant, which makes mean square and peak easy to work out by hand.
 */
#include "drivers/jxusbvip/dsp/vad.h"

#include <gtest/gtest.h>

#include <vector>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

struct VadTest : ::testing::Test {
    void SetUp() override { vad = Vad_Create(); }
    void TearDown() override { Vad_Destroy(vad); }
    Vad* vad = nullptr;
};

TEST_F(VadTest, EnergyRisesPastTheThresholdAfterAboutTenSamples) {
    ASSERT_NE(vad, nullptr);
    std::vector<float> window(96, 1000.0f);
    int first = -1;
    for (int i = 0; i < 40 && first < 0; ++i) {
        if (Vad_Process(vad, window.data(), 0, 96)) first = i;
    }
    // The window's mean square is 1000 x 1000 = 1000000 and the threshold of 250000 is a quarter
    // of it; the index counts from 0, so 9 is the tenth call.
    EXPECT_EQ(first, 9);  // 1 - 0.97^10 > 0.25
}

TEST_F(VadTest, DoubleTalkHoldsAdaptationForTwoHundredEightySevenSamples) {
    std::vector<float> window(96, 1000.0f);
    // A hundred calls bring the smoothed energy to about 95% of its final value, far above the
    // threshold, so from here only the near end can turn the answer to 0.
    for (int i = 0; i < 100; ++i) Vad_Process(vad, window.data(), 0, 96);
    EXPECT_EQ(Vad_Process(vad, window.data(), 250, 96), 1);  // a quarter of the peak is allowed
    EXPECT_EQ(Vad_Process(vad, window.data(), 300, 96), 0);
    EXPECT_EQ(vad->hold, 1);
    // The call with 300 and these 286 quiet ones answer 0, which makes 287 blocked samples in a
    // row.
    for (int i = 1; i < 287; ++i) ASSERT_EQ(Vad_Process(vad, window.data(), 0, 96), 0) << i;
    EXPECT_EQ(Vad_Process(vad, window.data(), 0, 96), 1);  // the 287th sample after it
}

TEST_F(VadTest, SilentFarEndNeverAdapts) {
    std::vector<float> silent(96, 0.0f);
    std::vector<int16_t> nearBlock(96, 0);
    for (int16_t nearSample : {0, 5, 20000}) {
        for (int i = 0; i < 500; ++i) {
            ASSERT_EQ(Vad_Process(vad, silent.data(), nearSample, 96), 0);
            // 500 passes over 96 slots overwrite the whole block, so the block form below sees
            // this near value throughout.
            nearBlock[i % 96] = nearSample;
        }
        ASSERT_EQ(Vad_ProcessBlock(vad, silent.data(), nearBlock.data(), 96), 0);
    }
}

TEST_F(VadTest, BlockFormBlocksTheWholeBlockOnOneLoudNearValue) {
    std::vector<float> far(96, 4000.0f);
    std::vector<int16_t> nearBlock(96, 500);
    EXPECT_EQ(Vad_ProcessBlock(vad, far.data(), nearBlock.data(), 96), 1);
    nearBlock[40] = 1001;  // above a quarter of the far-end maximum
    EXPECT_EQ(Vad_ProcessBlock(vad, far.data(), nearBlock.data(), 96), 0);
    // Index 40 lies before the last 16 values (80 to 95), the ones carried over as history.
    nearBlock[40] = 500;
    // The loud value has left the kept near-end history by the next block.
    EXPECT_EQ(Vad_ProcessBlock(vad, far.data(), nearBlock.data(), 96), 1);
    // A block that does not fit beside the histories does not adapt.
    std::vector<float> longFar(290, 4000.0f);
    std::vector<int16_t> longNear(290, 0);
    // 290 samples plus the default history of 16 need 306 places, more than the 300 in each array.
    EXPECT_EQ(Vad_ProcessBlock(vad, longFar.data(), longNear.data(), 290), 0);
}

TEST_F(VadTest, SettingsAreTracedAndOversizedHistoriesRefused) {
    TestTraceLines trace;
    // Each field is judged by itself: 32 + 96 fits into 300 and is taken, while 250 + 96 = 346
    // does not, so the receive length stays at 16.
    VadParams p{0.5f, 1000.0f, 32, 250};
    Vad_UpdateParams(vad, &p);
    EXPECT_EQ(vad->doubleTalkThreshold, 0.5f);
    EXPECT_EQ(vad->energyThreshold, 1000.0f);
    EXPECT_EQ(vad->txHistoryLength, 32u);
    EXPECT_EQ(vad->rxHistoryLength, kVadDefaultHistoryLength);
    EXPECT_TRUE(trace.Has("VAD doubleTalkThreshold: = +0.500000\r\n"));
    EXPECT_TRUE(trace.Has("VAD txHistoryLength: 32\n"));
    p = VadParams{0.0f, 0.0f, 0, 20};  // zeros that would switch the detector off
    Vad_UpdateParams(vad, &p);
    EXPECT_EQ(vad->doubleTalkThreshold, 0.5f);
    // Unlike the other two zeros, an energy threshold of 0 is accepted.
    EXPECT_EQ(vad->energyThreshold, 0.0f);
    EXPECT_EQ(vad->txHistoryLength, 32u);
    EXPECT_EQ(vad->rxHistoryLength, 20u);
    Vad_reset(vad);
    EXPECT_EQ(vad->txHistoryLength, kVadDefaultHistoryLength);
    EXPECT_EQ(vad->doubleTalkThreshold, kVadDefaultDoubleTalkThreshold);
}

}  // namespace
