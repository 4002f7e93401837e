#include "tools/mirel-scenario/capture_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace mirel::scenario {
namespace {

constexpr uint32_t kBlock = 96;

// What the codec makes: silence, then from sample onset a sound that never
// repeats itself (noise of a fixed seed).
std::vector<int16_t> Codec(size_t total, size_t onset) {
    std::vector<int16_t> out(total, 0);
    uint32_t seed = 12345;
    for (size_t i = onset; i < total; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = static_cast<int16_t>(static_cast<int32_t>(seed >> 20) - 2048);
    }
    return out;
}

// The codec makes its samples in odd-sized pieces; after tick k the card's
// capture position has passed block k, which the codec had finished delay(k)
// samples earlier.
template <typename Delay>
void Feed(CaptureDelayFinder& finder, const std::vector<int16_t>& codec, Delay delay) {
    size_t made = 0;
    for (size_t k = 0; (k + 1) * kBlock <= codec.size(); ++k) {
        const size_t want = (k + 1) * kBlock + delay(k);
        if (want > codec.size()) break;
        while (made < want) {
            const size_t n = std::min<size_t>(7, want - made);
            finder.Made(codec.data() + made, static_cast<uint32_t>(n));
            made += n;
        }
        finder.Captured(codec.data() + k * kBlock, kBlock, made);
    }
}

TEST(CaptureDelayFinderTest, FindsTheDelaySampleForSample) {
    // The onset inside a block and on a block's start; the longest delay
    // looked for, and one past it (not found).
    struct Case {
        size_t onset;
        uint32_t delay;
        int64_t found;
    };
    const Case cases[] = {{1000, 0, 0},       {1000, 1, 1},       {960, 95, 95},   {1000, 96, 96},
                          {1003, 1234, 1234}, {2000, 4800, 4800}, {2000, 4801, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "onset " << c.onset << ", delay " << c.delay);
        CaptureDelayFinder finder;
        Feed(finder, Codec(12000, c.onset), [&](size_t) { return c.delay; });
        EXPECT_EQ(finder.Delay(), c.found);
        EXPECT_EQ(finder.TakeChanged(), c.found >= 0);
        EXPECT_FALSE(finder.TakeChanged());
    }
}

TEST(CaptureDelayFinderTest, WithoutAnOnsetNothingIsFound) {
    // Silence throughout, and a tone that sounds from the first sample: a
    // steady tone would match one of its own periods, so it is not taken.
    std::vector<int16_t> tone(9600);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] =
            static_cast<int16_t>(3000 * std::sin(2 * std::numbers::pi * 400 * double(i) / 9600));
    for (const auto& codec : {std::vector<int16_t>(9600, 0), tone}) {
        CaptureDelayFinder finder;
        Feed(finder, codec, [](size_t) { return 300; });
        EXPECT_EQ(finder.Delay(), -1);
        EXPECT_FALSE(finder.TakeChanged());
    }
}

TEST(CaptureDelayFinderTest, ANewOnsetTakesTheChangedDelay) {
    // Sound, a second of silence, sound again; the path grew 200 samples
    // longer in the silence.
    std::vector<int16_t> codec = Codec(30000, 1000);
    std::fill(codec.begin() + 9600, codec.begin() + 19200, 0);
    CaptureDelayFinder finder;
    bool first = false;
    Feed(finder, codec, [&](size_t k) {
        if (k * kBlock == 9600 + 4800) {
            first = finder.Delay() == 500 && finder.TakeChanged();
        }
        return k * kBlock < 9600 + 4800 ? 500 : 700;
    });
    EXPECT_TRUE(first);
    EXPECT_EQ(finder.Delay(), 700);
    EXPECT_TRUE(finder.TakeChanged());
}

}  // namespace
}  // namespace mirel::scenario
