/*
 * Drives the position clock through hand-made hardware positions under virtual time and checks the
 * block counts, the carried boundary, the trace lines and the late count. The steps of a test
 * share one clock, so each expected value depends on the positions before it.
 */
#include "drivers/jxusbvip/hwcard/ptc_position_clock.h"

#include <gtest/gtest.h>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "platform/clock/clock.h"

namespace {

class PtcPositionClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Virtual time moves only by Advance, which makes the millisecond limits exact. It starts
        // above zero because Update reads a lastTime of 0 as no measurement yet.
        mirel::clock::UseVirtual(1'000'000'000);
        // High enough for the level 6 line about extra interrupts to be traced.
        trace_.m_Level = 9;
    }
    void TearDown() override { mirel::clock::UseReal(); }
    cTraceChannel trace_{"JXADVXD"};
};

TEST_F(PtcPositionClockTest, CountsWholeBlocksAndTracesOmittedExtraAndWrongPositions) {
    PtcPositionClock clock;
    clock.Init(trace_, 3840, 192);
    EXPECT_EQ(clock.precisePos, 3839u);
    // The hardware position counts down through the buffer and wraps.
    struct Step {
        ULONG hwPos;
        ULONG blocks;
        const char* trace;  // a line the step adds, or nullptr
    } steps[] = {
        {3647, 1, nullptr},
        {3647 - 3 * 192, 3, "JXADVXD:PTC clock:3 omitted interrupts!!!(3071 =>3071)"},
        {3071, 0, "JXADVXD:PTC clock: Extra interrupt detected!!!"},
        {3071 - 2 * 192 - 10, 2, "JXADVXD:PTC clock:Omitted interrupt!!! (2687 =>2677)"},
        {3841, 0, " ERROR: Wrong position detected, position control is disabled!"},
        {100, 13, nullptr},  // 2687 - 100 = 2587 bytes: 13 whole blocks
        {3800, 1, nullptr},  // wrapped: 191 + 3840 - 3800 = 231 bytes
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.hwPos);
        TestTraceLines lines;
        ULONG late = 7;
        EXPECT_EQ(clock.Update(trace_, s.hwPos, &late), s.blocks);
        EXPECT_EQ(late, 7u);  // no elapsed-time checking without bytesPerSecond
        EXPECT_EQ(clock.lastBlocks, s.blocks);
        if (s.trace != nullptr) {
            EXPECT_TRUE(lines.Has(s.trace));
        }
    }
    // The wrapped step left 191 + 3840 - 192 = 3839, the boundary that Init had set.
    EXPECT_EQ(clock.precisePos, 3839u);
}

TEST_F(PtcPositionClockTest, InitWithoutBufferKeepsThePositionAndBlockZeroCountsBytes) {
    PtcPositionClock clock;
    clock.Init(trace_, 3840, 192);
    clock.Update(trace_, 3647, nullptr);
    // A zero buffer makes Init return early, after it has stored the block size of 0.
    clock.Init(trace_, 0, 0);
    EXPECT_EQ(clock.bufferSize, 3840u);
    EXPECT_EQ(clock.precisePos, 3647u);
    EXPECT_EQ(clock.Update(trace_, 3600, nullptr), 47u);  // block size 0 taken as 1
    EXPECT_EQ(clock.blockSize, 1u);
}

TEST_F(PtcPositionClockTest, LateInterruptsCountWhenElapsedTimeIsChecked) {
    PtcPositionClock clock;
    clock.Init(trace_, 3840, 192);
    clock.bytesPerSecond = 19200;  // 192 bytes = 10 ms
    ULONG late = 0;
    EXPECT_EQ(clock.Update(trace_, 3647, &late), 1u);  // first: no time yet
    mirel::clock::Advance(12'000'000);
    EXPECT_EQ(clock.Update(trace_, 3455, &late), 1u);  // 12 ms for 10: in time
    EXPECT_EQ(late, 0u);
    mirel::clock::Advance(13'000'000);
    TestTraceLines lines;
    EXPECT_EQ(clock.Update(trace_, 3263, &late), 1u);  // 13 ms for 10: late
    EXPECT_EQ(late, 1u);
    EXPECT_TRUE(lines.Has("PTC clock : Elapsed 13, Transfer 10"));
    // With both a rate and a last time set, a position beyond the buffer traces no error and still
    // counts no block.
    EXPECT_EQ(clock.Update(trace_, 3841, &late), 0u);
}

}  // namespace
