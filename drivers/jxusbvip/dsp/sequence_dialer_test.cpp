/*
 * Plays dialing strings through a real SequenceDialer with no audio device and checks what comes
 * out. Play calls Process block by block and keeps each status and whether the block held sound;
 * Shape folds those blocks into a short run-length text that a test compares with the expected
 * timing. Other tests measure tone amplitudes, collect hook callbacks and check refused strings.
 * One Process call advances the dialer by one block, so the order and number of calls act as the
 * clock.
 */
#include "drivers/jxusbvip/dsp/sequence_dialer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

constexpr DialerCfg kDefaults{9600, 150, 500, 500, 500, 500, 100, 6, 2};

struct Block {
    int status;
    bool sound;
};

std::vector<Block> Play(SequenceDialer& dialer, int blocks) {
    std::vector<Block> out;
    // At the 9600 Hz of kDefaults 96 samples last 10 ms, so block counts read as tens of
    // milliseconds: a 150 ms digit is 15 blocks.
    int16_t x[96];
    for (int i = 0; i < blocks; ++i) {
        const int status = dialer.Process(x, 96);
        bool sound = false;
        // One non-zero sample is enough, because a tone also passes through zero.
        for (int16_t s : x) sound = sound || s != 0;
        out.push_back({status, sound});
    }
    return out;
}

// Runs of (sound, length) over the blocks, e.g. "T15 S10 T15 S5".
std::string Shape(const std::vector<Block>& blocks) {
    std::string shape;
    for (size_t i = 0; i < blocks.size();) {
        // The run starts at i itself, so j moves at least one block on and the outer loop cannot
        // stall.
        size_t j = i;
        while (j < blocks.size() && blocks[j].sound == blocks[i].sound) ++j;
        shape += (shape.empty() ? "" : " ") + std::string(blocks[i].sound ? "T" : "S") +
                 std::to_string(j - i);
        i = j;
    }
    return shape;
}

TEST(SequenceDialer, DigitsPausesAndTheEnd) {
    TestTraceLines traces;
    SequenceDialer dialer(kDefaults, nullptr, nullptr, 0);
    ASSERT_TRUE(dialer.Start("12", 0));
    EXPECT_TRUE(traces.Has("DIALER: Starting Dialing Sequence: 12"));
    const auto blocks = Play(dialer, 45);
    EXPECT_EQ(Shape(blocks), "T15 S10 T15 S5");
    EXPECT_EQ(blocks[0].status, kDialerTone);
    // Block 20 lies in the 100 ms gap, blocks 15 to 24.
    EXPECT_EQ(blocks[20].status, kDialerPausing);
    EXPECT_EQ(blocks[39].status, kDialerEnded);  // the last tone block ends the sequence
    for (size_t i = 40; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].status, kDialerEnded);
    EXPECT_TRUE(traces.Has("DIALER: State Changed: DIALING -> PAUSING"));
    EXPECT_TRUE(traces.Has("DIALER: Sequence Ended / Stopped: 12"));
    EXPECT_TRUE(traces.Has("DIALER: State Changed: DIALING -> IDLE"));
    EXPECT_FALSE(dialer.Loaded());
}

TEST(SequenceDialer, LevelAndTwistOfTheTones) {
    SequenceDialer dialer(kDefaults, nullptr, nullptr, 0);
    dialer.Start("1", 0);
    std::vector<int16_t> x(1440);
    for (int b = 0; b < 15; ++b) dialer.Process(x.data() + b * 96, 96);
    // Correlates the samples with a cosine and a sine, so the phase the tone started with does not
    // matter. The 1440 samples hold 181.35 cycles of 1209 Hz, not a whole number, so a little
    // leaks between the tones; the margin of 60 absorbs it.
    auto amplitude = [&](double f) {
        double re = 0, im = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            re += x[i] * std::cos(2 * M_PI * f * i / 9600);
            im += x[i] * std::sin(2 * M_PI * f * i / 9600);
        }
        return 2 * std::sqrt(re * re + im * im) / x.size();
    };
    // Level 6 makes the exponent 0: 0.276 x 32767 is 9044. A twist of 2 dB scales the row by
    // 0.794, to 7184.
    EXPECT_NEAR(amplitude(1209), 9044, 60);  // column
    EXPECT_NEAR(amplitude(697), 7184, 60);   // row, 2 dB below
}

TEST(SequenceDialer, InitialPauseFlashAndHookCallback) {
    struct Case {
        const char* text;
        ULONG pauseMs;
        bool hook;
        const char* shape;
        std::vector<int> hookCalls;
    };
    const Case cases[] = {
        // 1000 ms of pause character, 100 ms between, then the digit.
        {"5", 1000, false, "S110 T15 S25", {}},
        // 500 ms flash, 500 ms after it, then the digit; with a callback the
        // hook goes on and off.
        {"!5", 0, false, "S100 T15 S35", {}},
        {"!5", 0, true, "S100 T15 S35", {1, 0}},
        {"!!", 0, true, "S150", {1, 0, 1, 0}},
        // An unknown character plays a digit's length of silence.
        {"5x5", 0, false, "T15 S35 T15 S85", {}},
    };
    for (const Case& c : cases) {
        std::vector<int> calls;
        auto hook = [](int on, void* user, ULONG value) {
            EXPECT_EQ(value, 77u);
            static_cast<std::vector<int>*>(user)->push_back(on);
        };
        // The unary plus turns the captureless lambda into a plain function pointer, which the
        // conditional needs to find a common type with nullptr. The lambda reaches calls through
        // the user pointer instead of a capture.
        SequenceDialer dialer(kDefaults, c.hook ? +hook : nullptr, &calls, 77);
        ASSERT_TRUE(dialer.Start(c.text, c.pauseMs)) << c.text;
        const std::string shape = Shape(Play(dialer, 150));
        EXPECT_EQ(shape, c.shape) << c.text << " " << c.pauseMs;
        EXPECT_EQ(calls, c.hookCalls) << c.text;
    }
}

TEST(SequenceDialer, StringsThatDoNotFitAreRefused) {
    TestTraceLines traces;
    SequenceDialer dialer(kDefaults, nullptr, nullptr, 0);
    const std::string fits(39, '1');
    EXPECT_TRUE(dialer.Start(fits.c_str(), 0));
    EXPECT_FALSE(dialer.Start(fits.c_str(), 1000));  // the pause's "p" makes 40
    EXPECT_TRUE(traces.Has("DIALER: Dialing sequence too long (at most 39 characters): refused"));
    // The refused Start has also unloaded the 39 digits that were accepted before it.
    EXPECT_FALSE(dialer.Loaded());
    EXPECT_FALSE(dialer.Start(std::string(45, '2').c_str(), 0));
    EXPECT_FALSE(dialer.Start("", 0));

    // Nothing loaded: status 5 and silence.
    int16_t x[96];
    // Filled with a non-zero value so that the zeros below prove Process wrote the silence.
    std::fill(std::begin(x), std::end(x), int16_t{5});
    EXPECT_EQ(dialer.Process(x, 96), kDialerEnded);
    for (int16_t s : x) ASSERT_EQ(s, 0);
}

}  // namespace
