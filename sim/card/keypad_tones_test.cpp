// The keypad's tones keep their pitch and their times at every codec rate.
#include "sim/card/keypad_tones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace mirel::sim {
namespace {

// Power of hz in x (Goertzel), relative to the block's whole power.
double Share(const std::vector<int16_t>& x, double hz, uint32_t rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    double s1 = 0, s2 = 0, total = 0;
    for (int16_t v : x) {
        const double s = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
        total += static_cast<double>(v) * v;
    }
    const double p = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return total > 0 ? 2 * p / (x.size() * total) : 0;
}

TEST(KeypadTones, PitchAndTimesHoldAtEveryCodecRate) {
    for (uint32_t rate : {8000u, 9600u, 16000u}) {
        SCOPED_TRACE(rate);
        KeypadTones keys;
        keys.Queue("9", 100, 50);
        std::vector<int16_t> out(rate * 200 / 1000);
        // In blocks of one millisecond, as the adapter's codec asks for them.
        for (size_t at = 0; at < out.size(); at += rate / 1000)
            keys.Render(out.data() + at,
                        static_cast<uint32_t>(std::min<size_t>(rate / 1000, out.size() - at)),
                        rate);
        const std::vector<int16_t> on(out.begin(), out.begin() + rate / 10);
        // '9' is 852 Hz and 1477 Hz, together nearly all of the power.
        EXPECT_GT(Share(on, 852, rate) + Share(on, 1477, rate), 0.95);
        EXPECT_LT(Share(on, 941, rate) + Share(on, 1336, rate), 0.02);
        // 100 ms on, then silence.
        EXPECT_NE(out[rate / 10 - 2], 0);
        for (size_t i = rate / 10; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
        EXPECT_TRUE(keys.Idle());
    }
}

}  // namespace
}  // namespace mirel::sim
