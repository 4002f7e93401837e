/*
 * Checks the detector at 9600 samples a second in blocks of 96, so that one block is 10 ms of
 * signal. One test compares single blocks with a threshold; the others feed blocks through the
 * captured and played sides and watch the count those two share in m_TimeOfIdle. The count carries
 * over from one step to the next within a test, so the order of the calls matters.
 */
#include "drivers/jxusbvip/dsp/en_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

// At 9600 samples a second, 96 samples of 1000 Hz hold exactly ten periods, so the block's RMS is
// the amplitude over the square root of two: 100 gives 70.7, which is -53.3 dB of 32768.
std::vector<int16_t> Sine(double amplitude, double hz, uint32_t n, uint32_t rate = 9600) {
    std::vector<int16_t> v(n);
    for (uint32_t i = 0; i < n; ++i) {
        v[i] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
    }
    return v;
}

struct Detector {
    Detector() : det(EnDetector_Create(9600)) {}
    ~Detector() { EnDetector_Destroy(det); }
    EnDetector* det;
};

TEST(EnDetector, BlockLevelsAgainstTheThresholds) {
    Detector d;
    ASSERT_NE(d.det, nullptr);
    struct Case {
        std::vector<int16_t> block;
        float threshold;
        int low;
    } cases[] = {
        {std::vector<int16_t>(96, 0), -55.0f, 1},  // all zero: low
        {Sine(100, 1000, 96), -55.0f, 0},          // about -53.3 dB
        {Sine(50, 1000, 96), -55.0f, 1},           // about -59.3 dB
        {std::vector<int16_t>(96, 32767), -0.01f, 0},
        {std::vector<int16_t>(96, 32767), 0.0f, 1},  // about -0.0003 dB, strictly below
        {{}, 100.0f, 0},                             // an empty block is not low
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EnDetector_TestEnergy(d.det, c.block.data(),
                                        static_cast<uint32_t>(c.block.size()), 9600, c.threshold),
                  c.low)
            << c.block.size() << " " << c.threshold;
    }
}

TEST(EnDetector, IdleTimeOutsAndWhatClearsThem) {
    Detector d;
    const std::vector<int16_t> quiet(96, 0);
    const std::vector<int16_t> loud = Sine(1000, 1000, 96);
    // Gives the number of the first quiet block that reports the time-out, or 0 when none does;
    // the count keeps running between calls.
    auto quietTicks = [&](int ticks) {
        int reported = 0;
        for (int t = 1; t <= ticks; ++t) {
            if (TestCaptureEnergy(d.det, quiet.data(), 96, 9600) && reported == 0) reported = t;
        }
        return reported;
    };
    // 60 s by default: the 6000th quiet block reports.
    EXPECT_EQ(quietTicks(6000), 6000);
    // A loud block restarts the count, on either side.
    EnDetector_ClearIdleTime(d.det);
    EXPECT_EQ(quietTicks(5000), 0);
    EXPECT_EQ(TestCaptureEnergy(d.det, loud.data(), 96, 9600), 0);
    EXPECT_EQ(quietTicks(5999), 0);
    // A constant 20000 is about -4.3 dB, just above the playback threshold of -5 dB. The sine of
    // 1000 used on the captured side, at about -33 dB, would pass for silence here.
    EXPECT_EQ(TestPlaybackEnergy(d.det, std::vector<int16_t>(96, 20000).data(), 96, 9600), 0);
    EXPECT_EQ(d.det->m_TimeOfIdle, 0u);
    // Quiet playback adds nothing but reports a count already at the time-out.
    EXPECT_EQ(quietTicks(6000), 6000);
    EXPECT_EQ(TestPlaybackEnergy(d.det, quiet.data(), 96, 9600), 1);
    // Leave-message mode: 15 s.
    EnDetector_Reset(d.det, 9600, 1);
    // 15 s at 9600 samples a second; in blocks of 96 that is 1500.
    EXPECT_EQ(d.det->SamplesTimeout, 144000u);
    EXPECT_EQ(quietTicks(1500), 1500);
}

TEST(EnDetector, SettingsKeepTheLeaveMessageTimeOutAndTheCount) {
    Detector d;
    TestTraceLines trace;
    const std::vector<int16_t> quiet(96, 0);
    // Leaves 96 samples on the count, which the new settings must not clear.
    TestCaptureEnergy(d.det, quiet.data(), 96, 9600);
    const CallFwEnDetectorPrm prm{30, 99, -40.0f, -10.0f};
    EnDetector_SetPrm(d.det, &prm, 9600);
    EXPECT_EQ(d.det->IdleTimeout, 30);
    EXPECT_EQ(d.det->LeaveMessageIdleTimeout, 15);
    EXPECT_EQ(d.det->SamplesTimeout, 288000u);
    EXPECT_EQ(d.det->m_TimeOfIdle, 96u);
    EXPECT_TRUE(trace.Has("ENERGY DETECTOR. Capture Energy Threshold =  = -40.000000"));
    EXPECT_TRUE(trace.Has("ENERGY DETECTOR. Idle Timeout in Samples = 288000"));
    // A time-out beyond 32 bits of samples is held at the largest count.
    const CallFwEnDetectorPrm huge{0x7FFFFFFF, 15, -55.0f, -5.0f};
    EnDetector_SetPrm(d.det, &huge, 9600);
    EXPECT_EQ(d.det->SamplesTimeout, UINT32_MAX);
}

}  // namespace
