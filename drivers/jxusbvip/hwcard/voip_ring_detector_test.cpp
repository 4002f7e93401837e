#include "drivers/jxusbvip/hwcard/voip_ring_detector.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock/clock.h"

namespace {

class RingDetector : public ::testing::Test {
  protected:
    void SetUp() override { mirel::clock::UseVirtual(0); }
    void TearDown() override { mirel::clock::UseReal(); }
    // Edges every period ms for duration ms; the times (ms from the first
    // edge) at which the ring was confirmed.
    std::vector<ULONG> Edges(VoIPRingDetector& d, ULONG period, ULONG duration) {
        std::vector<ULONG> confirmed;
        for (ULONG t = 0; t < duration; t += period) {
            if (d.Process(true) == VoIPRingDetector::kConfirmed) confirmed.push_back(t);
            mirel::clock::Advance(int64_t{period} * 1'000'000);
        }
        return confirmed;
    }
};

TEST_F(RingDetector, OnlyEdgeRatesInTheBandAreConfirmedOnceAfterTheMinimumTime) {
    struct Case {
        ULONG period;
        std::vector<ULONG> confirmed;
    };
    const Case cases[] = {
        {20, {220}},  // 50 a second: the edge 220 ms after the first
        {10, {}},     // 100 a second
        {200, {}},    // 5 a second
        {50, {250}},  // 20 a second: 5 edges in 250 ms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        VoIPRingDetector d;
        EXPECT_EQ(Edges(d, c.period, 2000), c.confirmed);
    }
}

TEST_F(RingDetector, APauseOf650MsEndsTheRingAnd649DoesNot) {
    for (ULONG pause : {649u, 650u}) {
        SCOPED_TRACE(pause);
        VoIPRingDetector d;
        EXPECT_EQ(Edges(d, 20, 400), std::vector<ULONG>{220});
        // Looks without an edge: the ring goes on until the pause is long enough.
        mirel::clock::Advance(int64_t{pause - 20} * 1'000'000);
        const ULONG look = d.Process(false);
        EXPECT_EQ(look, pause == 650 ? VoIPRingDetector::kIdle : VoIPRingDetector::kActive);
        // The next ring: confirmed again only after a reset.
        const std::vector<ULONG> again = Edges(d, 20, 400);
        if (pause == 650)
            EXPECT_EQ(again, std::vector<ULONG>{220});
        else
            EXPECT_TRUE(again.empty());
    }
}

TEST_F(RingDetector, AnEdgeAfterTheTimeoutStartsANewRing) {
    VoIPRingDetector d;
    Edges(d, 20, 400);
    mirel::clock::Advance(int64_t{700 - 20} * 1'000'000);
    EXPECT_EQ(d.Process(true), VoIPRingDetector::kActive);
    EXPECT_EQ(d.edgeCount, 1u);
    EXPECT_EQ(d.detected, 0u);
}

}  // namespace
