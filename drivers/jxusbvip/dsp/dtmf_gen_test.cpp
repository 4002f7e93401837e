/*
 * Renders characters at 9600 Hz and checks the samples by their spectrum, their peak and the lines
 * traced on the way. The cases cover the default levels and lengths, settings that exceed the
 * buffer, and a tone rendered in two blocks.
 */
#include "drivers/jxusbvip/dsp/dtmf_gen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

constexpr ULONG kRate = 9600;

// Power of f Hz in x (a single DFT bin).
double Power(const int16_t* x, ULONG n, double f) {
    double re = 0, im = 0;
    for (ULONG i = 0; i < n; ++i) {
        const double w = 2 * std::numbers::pi * f * i / kRate;
        re += x[i] * std::cos(w);
        im += x[i] * std::sin(w);
    }
    // Dividing by n twice makes the result independent of length: a sine of amplitude A gives
    // about A squared over 4, which is why the tests take the root and double it.
    return (re * re + im * im) / n / n;
}

// The strongest row and column of the keypad in x.
std::pair<int, int> Strongest(const int16_t* x, ULONG n) {
    std::pair<int, int> best{0, 0};
    double row = 0, column = 0;
    for (int f : {697, 770, 852, 941}) {
        if (const double p = Power(x, n, f); p > row) row = p, best.first = f;
    }
    for (int f : {1209, 1336, 1477, 1633}) {
        if (const double p = Power(x, n, f); p > column) column = p, best.second = f;
    }
    return best;
}

int Peak(const int16_t* x, ULONG n) {
    int peak = 0;
    // Widening to int first lets -32768 count as 32768.
    for (ULONG i = 0; i < n; ++i) peak = std::max(peak, std::abs(int{x[i]}));
    return peak;
}

TEST(DtmfGen, DigitsPausesAndUnknownCharacters) {
    TestTraceLines traces;
    DTMF_Gen* gen = DTMF_Gen::Create(nullptr, kRate);
    ASSERT_NE(gen, nullptr);
    EXPECT_EQ(DTMF_Gen::Create(gen, kRate), gen);

    struct Case {
        char c;
        int row, column;  // 0: a pause
        const char* trace;
    };
    for (const Case& c :
         {Case{'5', 770, 1336, "DTMF_GEN: Digit 5"}, Case{'*', 941, 1209, "DTMF_GEN: Digit *"},
          Case{'d', 941, 1633, "DTMF_GEN: Digit d"}, Case{'A', 697, 1633, "DTMF_GEN: Digit A"},
          Case{'x', 770, 1336, "DTMF_GEN: Digit **** Default ****"},
          Case{'p', 0, 0, "DTMF_GEN: Digit P or p or comma"},
          Case{',', 0, 0, "DTMF_GEN: Digit P or p or comma"}}) {
        // Without this, a line left by an earlier character could satisfy the check.
        traces.Clear();
        gen->GenerateDigit(c.c, kRate, 1);
        const int16_t* x = gen->GetBuffer();
        EXPECT_TRUE(traces.Has(c.trace)) << c.c;
        if (c.row == 0) {
            EXPECT_EQ(gen->GetDigitLength(), 19200u);
            EXPECT_EQ(Peak(x, 19200), 0) << c.c;
            continue;
        }
        EXPECT_EQ(gen->GetDigitLength(), 2400u);
        EXPECT_EQ(Strongest(x, 1440), std::make_pair(c.row, c.column)) << c.c;
        // The last tone sample must sound and the 960 after it must be silent, which pins the
        // border at exactly 1440.
        EXPECT_NE(x[1439], 0);
        EXPECT_EQ(Peak(x + 1440, 960), 0) << c.c;
        // Column at 15000, row at 9464 (4 dB below).
        EXPECT_NEAR(std::sqrt(Power(x, 1440, c.column)) * 2, 15000, 150);
        // Each tone comes out at half its configured amplitude, 30000 and 18928, so their sum
        // peaks below 24465 and fits 16 bits.
        EXPECT_NEAR(std::sqrt(Power(x, 1440, c.row)) * 2, 9464, 150);
    }
    delete gen;
}

TEST(DtmfGen, SettingsSetLevelsAndLengthsCutToTheBuffer) {
    TestTraceLines traces;
    DTMF_Gen gen(kRate);
    // A 100 ms tone and 50 ms of silence make a period of 1440 samples, and 0 dB asks for equal
    // levels.
    DtmfGenPrms equal{100, 50, 20000, 300, 0, 0.0f};
    gen.UpdatePrms(kRate, &equal);
    EXPECT_EQ(gen.lowAmplitude, 20000);
    EXPECT_TRUE(traces.Has(" ratio =  = -0.000000"));
    gen.GenerateDigit('1', kRate, 1);
    EXPECT_EQ(gen.GetDigitLength(), 1440u);
    // Only the 960 tone samples are measured, as the rest of the period is silence.
    EXPECT_NEAR(std::sqrt(Power(gen.GetBuffer(), 960, 697)),
                std::sqrt(Power(gen.GetBuffer(), 960, 1209)), 50);

    // Periods and pauses beyond the 4 s buffer are cut to it, and said so.
    DtmfGenPrms huge{3000, 3000, 30000, 9000, 0, -4.0f};
    gen.UpdatePrms(kRate, &huge);
    // The last character was a digit, so this reads the period: 6000 ms would be 57600 samples.
    EXPECT_EQ(gen.GetDigitLength(), 38400u);
    EXPECT_TRUE(traces.Has("DTMF_GEN: period of 57600 samples cut to the buffer's 38400"));
    EXPECT_TRUE(traces.Has("DTMF_GEN: pause of 86400 samples cut to the buffer's 38400"));
    gen.GenerateDigit('1', kRate, 1);  // a guard-tailed pool block: an overrun would show
    gen.GenerateDigit('p', kRate, 1);
    EXPECT_EQ(gen.GetDigitLength(), 38400u);

    // A pause into a caller's buffer never writes more than the count passed.
    std::vector<int16_t> block(1920 + 8, 7);
    // The pause setting is still 38400 samples, so only the capacity stops it at 1920; the eight
    // extra samples hold 7 to reveal an overrun.
    gen.GenerateDigitToBuffer(',', block.data(), 1920, kRate, 0);
    EXPECT_EQ(Peak(block.data(), 1920), 0);
    EXPECT_EQ(block[1920], 7);
}

TEST(DtmfGen, KeptPhaseJoinsBlocksWithoutAJump) {
    DTMF_Gen a(kRate), b(kRate);
    std::vector<int16_t> whole(192), parts(192);
    a.Generate('9', whole.data(), 192, kRate, 0, 0, 192);
    b.Generate('9', parts.data(), 96, kRate, 0, 0, 96);
    // Keeping the phase skips the oscillator's reset, though the frequencies are set again. Exact
    // equality therefore also shows that setting them does not disturb the phase.
    b.Generate('9', parts.data() + 96, 96, kRate, 0, 1, 96);
    EXPECT_EQ(parts, whole);
}

}  // namespace
