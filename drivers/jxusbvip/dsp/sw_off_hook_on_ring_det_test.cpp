#include "drivers/jxusbvip/dsp/sw_off_hook_on_ring_det.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// Runs amplitude-a of a 1 kHz sine for n samples in 96-sample blocks; returns
// the sample indexes (counted from at) of the blocks that reported.
std::vector<uint64_t> Feed(SwOffHookOnRingDet& d, double a, uint64_t n, uint64_t& at) {
    std::vector<uint64_t> reports;
    std::vector<int16_t> block(96);
    for (uint64_t done = 0; done < n; done += 96, at += 96) {
        for (size_t i = 0; i < 96; ++i)
            block[i] = static_cast<int16_t>(
                std::lround(a * std::sin(2 * std::numbers::pi * 1000 * (at + i) / 9600.0)));
        if (d.Process(block.data(), 96) == SwOffHookOnRingDet::kOffHook) reports.push_back(at);
    }
    return reports;
}

TEST(SwOffHookOnRingDet, WindowsFollowTheRingFrequency) {
    struct Case {
        ULONG ringFreq;
        float window;
    };
    for (const Case c : {Case{0, 576.0f}, Case{25, 576.0f}, Case{20, 720.0f}, Case{50, 288.0f}}) {
        SCOPED_TRACE(c.ringFreq);
        SwOffHookOnRingDet d(9600);
        d.SetThresholdFromRegistry({0.7f, 0.85f, 0.87f, c.ringFreq, 1});
        EXPECT_FLOAT_EQ(d.windowSize, c.window);
        EXPECT_EQ(d.windowSizeCounter, static_cast<int32_t>(c.window));
        EXPECT_EQ(d.ringFreq, c.ringFreq ? c.ringFreq : 25u);
    }
}

TEST(SwOffHookOnRingDet, ASteadyPeakNeverReportsAndADropReportsAfterTheFirstWholeWindow) {
    SwOffHookOnRingDet d(9600);
    uint64_t at = 0;
    // 577 samples per window (576 measured, the 577th ends it).
    EXPECT_TRUE(Feed(d, 10000, 9600 * 4, at).empty());
    const uint64_t drop = at;  // 38400: inside the window that ends at 38660 (67 x 577 - 1)
    const std::vector<uint64_t> reports = Feed(d, 1000, 9600, at);
    ASSERT_FALSE(reports.empty());
    // The first window wholly after the drop ends at sample 67 x 577 + 576 = 39235,
    // inside the block that starts at 39168.
    EXPECT_EQ(drop, 38400u);
    EXPECT_EQ(reports.front(), 39168u);
    // And again at later windows while the averages converge.
    EXPECT_GE(reports.size(), 3u);
}

TEST(SwOffHookOnRingDet, ReturnsTheSamplesDcFiltered) {
    SwOffHookOnRingDet d(9600);
    std::vector<int16_t> block;
    for (int i = 0; i < 20; ++i) {
        block.assign(96, 5000);
        d.Process(block.data(), 96);
    }
    for (int16_t v : block) EXPECT_LE(std::abs(v), 1);
}

}  // namespace
