/*
 * Drives a StreamMixer through its public calls on a virtual clock and checks both the mixed
 * samples and the state of the node. Each test builds its own mixer, writes blocks into nodes by
 * id, mixes, and reads node state through the pointer from FindNode. Time moves only where a test
 * advances it, so the silence timeout is reached exactly when a test wants it.
 */
#include "drivers/jxusbvip/dsp/stream_mixer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock/clock.h"

namespace {

constexpr int64_t kMs = 1'000'000;

// Consecutive values make each sample tell its own position, so a lost, repeated or shifted sample
// shows up in a plain comparison.
std::vector<int16_t> Ramp(ULONG n, int16_t first) {
    std::vector<int16_t> v(n);
    for (ULONG i = 0; i < n; ++i) v[i] = static_cast<int16_t>(first + i);
    return v;
}

class StreamMixerTest : public ::testing::Test {
  protected:
    // The clock starts away from 0: a write at 0 ms would read as "never written".
    void SetUp() override { mirel::clock::UseVirtual(1000 * kMs); }
};

// Each 96-sample write is read back at once, so the fill never gets near the 768 samples that
// start playing, yet the filling node still delivers everything.
TEST_F(StreamMixerTest, AlternatingBlocksPassThroughWhileFilling) {
    StreamMixer mixer(0, 768);
    ASSERT_EQ(mixer.AddNode(7680, 1000, 0, 10, 90), 1u);
    MixerNode* node = mixer.FindNode(1);
    ASSERT_NE(node, nullptr);
    std::vector<int16_t> out(96);
    for (int block = 0; block < 50; ++block) {
        const auto in = Ramp(96, static_cast<int16_t>(block * 96));
        mixer.WriteNode(1, in.data(), 96);
        mixer.Mix(out.data(), 96);
        ASSERT_EQ(out, in) << block;
        mirel::clock::Advance(10 * kMs);
    }
    EXPECT_EQ(node->state, kMixerNodeFilling);

    // Eight blocks ahead of the reader reach 768 samples (10 % of 7680): playing.
    const auto in = Ramp(96, 0);
    for (int i = 0; i < 8; ++i) mixer.WriteNode(1, in.data(), 96);
    EXPECT_EQ(node->state, kMixerNodePlaying);
    // A read that comes up short falls back to filling; the rest is silence.
    std::vector<int16_t> big(1000);
    // 1000 samples exceed the frame length of 768, so the first pass drains the FIFO exactly and
    // the second, of 232, comes up short.
    mixer.Mix(big.data(), 1000);
    EXPECT_EQ(node->state, kMixerNodeFilling);
    EXPECT_EQ(big[767], 95);
    EXPECT_EQ(big[768], 0);
}

TEST_F(StreamMixerTest, SumsSaturateAndAveragesDivide) {
    struct Case {
        ULONG mode;
        int16_t a, b, mixed;
    };
    // 20000 + 20000 = 40000 is held at 32767, and the negative limit is -32767, not -32768. An
    // average is cut toward zero: (7 + 0) / 2 gives 3.
    for (const Case& c : {Case{0, 20000, 20000, 32767}, Case{0, -20000, -20000, -32767},
                          Case{0, 1000, -3000, -2000}, Case{1, -3, -5, -4}, Case{1, 7, 0, 3}}) {
        StreamMixer mixer(c.mode, 768);
        ASSERT_EQ(mixer.AddNode(7680, 500, 1, 10, 90), 1u);
        ASSERT_EQ(mixer.AddNode(7680, 1000, 2, 10, 90), 2u);
        const std::vector<int16_t> a(96, c.a), b(96, c.b);
        mixer.WriteNode(1, a.data(), 96);
        mixer.WriteNode(2, b.data(), 96);
        mixer.WriteNode(3, b.data(), 96);  // no such node: ignored
        std::vector<int16_t> out(96);
        mixer.Mix(out.data(), 96);
        EXPECT_EQ(out[0], c.mixed) << c.mode << " " << c.a << " " << c.b;
        EXPECT_EQ(out[95], c.mixed);
    }
}

TEST_F(StreamMixerTest, StalledProducerIsFlushedAtItsNextWrite) {
    StreamMixer mixer(0, 768);
    mixer.AddNode(7680, 1000, 2, 10, 90);
    // 960 samples are 12.5 % of 7680 and start the node playing; 96 are 1.25 % and leave it
    // filling after the flush.
    const std::vector<int16_t> stale(960, 111), fresh(96, 222);
    mixer.WriteNode(2, stale.data(), 960);
    EXPECT_EQ(mixer.FindNode(2)->state, kMixerNodePlaying);
    mirel::clock::Advance(1200 * kMs);
    mixer.WriteNode(2, fresh.data(), 96);
    EXPECT_EQ(mixer.FindNode(2)->state, kMixerNodeFilling);
    std::vector<int16_t> out(192);
    mixer.Mix(out.data(), 192);
    EXPECT_EQ(out[0], 222);
    EXPECT_EQ(out[95], 222);
    // Silence right behind the 96 fresh samples proves that none of the 960 stale ones survived.
    EXPECT_EQ(out[96], 0);
}

TEST_F(StreamMixerTest, OverflowDropsUntilReadsBringTheFillDown) {
    StreamMixer mixer(0, 768);
    mixer.AddNode(100, 1000, 1, 10, 50);  // a FIFO of 100 samples
    MixerNode* node = mixer.FindNode(1);
    const auto in = Ramp(60, 1);
    mixer.WriteNode(1, in.data(), 60);
    mixer.WriteNode(1, in.data(), 60);  // only 40 fit: overflowed
    EXPECT_EQ(node->state, kMixerNodeOverflowed);
    mixer.WriteNode(1, in.data(), 60);  // dropped
    std::vector<int16_t> out(100);
    mixer.Mix(out.data(), 40);  // 60 left: above 50 %
    EXPECT_EQ(node->state, kMixerNodeOverflowed);
    mixer.Mix(out.data(), 10);  // 50 left: plays again
    EXPECT_EQ(node->state, kMixerNodePlaying);
    mixer.Mix(out.data(), 50);
    // The FIFO held 60 + 40 samples and 50 are gone, so this read starts at the first block's
    // 51st.
    EXPECT_EQ(out[9], 60);   // the first block's end
    EXPECT_EQ(out[10], 1);   // then the second block
    EXPECT_EQ(out[49], 40);  // to its 40th sample, the last that fitted
}

TEST_F(StreamMixerTest, LongMixRunsInFramesAndEmptyMixerGivesSilence) {
    StreamMixer mixer(0, 768);
    // The fill value 5 exposes any sample that Mix leaves unwritten.
    std::vector<int16_t> out(2000, 5);
    mixer.Mix(out.data(), 2000);
    EXPECT_EQ(out, std::vector<int16_t>(2000, 0));

    mixer.AddNode(4000, 1000, 0, 0, 90);
    EXPECT_EQ(mixer.AddNode(4000, 1000, 0, 0, 90), 2u);  // lowest free id
    const auto in = Ramp(2000, -1000);
    mixer.WriteNode(1, in.data(), 2000);
    // Node 2 was never written and adds only silence, so the sum equals node 1's input.
    mixer.Mix(out.data(), 2000);  // 768 + 768 + 464, node 1 joined across passes
    EXPECT_EQ(out, in);
}

}  // namespace
