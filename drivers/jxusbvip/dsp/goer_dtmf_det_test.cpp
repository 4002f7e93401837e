/*
 * Feeds synthetic tone pairs to the detector and compares its answers block by block. DualTone
 * renders the signal, and Decisions turns each block's answer into one character, so a whole run
 * is checked as a string whose positions are block numbers. Mode setters are called after
 * GoerDtmfDet_Init, which would undo them. Where a test drops the first character, it leaves out
 * the block in which the high-pass filter is still settling.
 */
#include "drivers/jxusbvip/dsp/goer_dtmf_det.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

// Two sines of the given amplitudes, count samples from sample start on.
std::vector<int16_t> DualTone(double f1, double a1, double f2, double a2, int rate, int count,
                              int start = 0) {
    std::vector<int16_t> x(count);
    for (int i = 0; i < count; ++i) {
        // Time counts from start, so a signal rendered in pieces would keep its phase. The two
        // amplitudes together must stay within the 16-bit range.
        const double t = static_cast<double>(start + i) / rate;
        x[i] = static_cast<int16_t>(
            std::lround(a1 * std::sin(2 * M_PI * f1 * t) + a2 * std::sin(2 * M_PI * f2 * t)));
    }
    return x;
}

// The decision of every block of x, fed block by block; '.' for none.
std::string Decisions(GoerDtmfDet* det, const std::vector<int16_t>& x) {
    std::string out;
    const ULONG n = det->blockLength;
    // Samples left over after the last whole block are not fed, so the string has one character
    // per complete block.
    for (size_t at = 0; at + n <= x.size(); at += n) {
        const char d = GoerDtmfDet_Process(det, x.data() + at, n);
        out += d ? d : '.';
    }
    return out;
}

// The frequencies are written out again here, so a wrong entry in the detector's own table would
// show up as a missed key.
const float kFreq[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};

TEST(GoerDtmfDet, EveryKeyInEveryBlockAtEachRate) {
    for (ULONG rate : {8000u, 9600u, 16000u}) {
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                GoerDtmfDet det;
                GoerDtmfDet_Init(&det, 10, rate);
                ASSERT_EQ(det.blockLength, rate / 100);
                const char key = g_GoerDtmfKeypad[r][c];
                // A fifth of a second is 20 blocks of 10 ms at each of the rates. All 20 must
                // decode, including the first one, where the filter starts from rest.
                const auto x = DualTone(kFreq[r], 3000, kFreq[4 + c], 3000, rate, rate / 5);
                EXPECT_EQ(Decisions(&det, x), std::string(20, key)) << rate << " Hz key " << key;
            }
        }
    }
}

TEST(GoerDtmfDet, InitChoosesTheFilterByRateAndTracesIt) {
    struct Case {
        ULONG rate;
        float b0;
        const char* trace;
    };
    for (const Case& c : {Case{16000, 0.8825112f, "GoerztelDtmfDetector : Sample Rate 16000"},
                          Case{9600, 0.8118318f, "GoerztelDtmfDetector : Sample Rate 9600"},
                          // Every other rate takes the 9600 Hz design and says so.
                          Case{8000, 0.8118318f, "GoerztelDtmfDetector : Sample Rate 9600"}}) {
        // The capture has to exist before GoerDtmfDet_Init runs, because the filter choice is
        // traced there.
        TestTraceLines trace;
        GoerDtmfDet det;
        GoerDtmfDet_Init(&det, 10, c.rate);
        EXPECT_EQ(det.filterB[0], c.b0);
        EXPECT_TRUE(trace.Has(c.trace)) << c.rate;
        EXPECT_EQ(det.highImpedance, 1u);
        EXPECT_EQ(det.callerId2Mode, 0u);
        EXPECT_EQ(det.minEnergy, 250000.0f);
        EXPECT_FLOAT_EQ(det.coef[0], static_cast<float>(2 * std::cos(2 * M_PI * 697 / c.rate)));
    }
}

TEST(GoerDtmfDet, RejectsSingleTonesAndTwoTonesOfOneGroup) {
    struct Case {
        const char* what;
        double f[3];  // frequencies at amplitude 3000; 0 for none
    };
    for (const Case& c : {Case{"row only", {770, 0, 0}}, Case{"column only", {1477, 0, 0}},
                          Case{"two rows and a column", {697, 941, 1336}},
                          Case{"a row and two columns", {941, 1209, 1633}},
                          Case{"two rows, no column", {697, 941, 0}}}) {
        GoerDtmfDet det;
        GoerDtmfDet_Init(&det, 10, 9600);
        std::vector<int16_t> x(960, 0);
        // Tones are added one at a time; three at 3000 reach at most 9000, well within 16 bits.
        // Two equal tones in one group give a power ratio near 1, under the 1.25 needed for
        // dominance. A group with no tone of its own holds only leakage, which has to fail the
        // dominance or the share test.
        for (double f : c.f) {
            if (f == 0) continue;
            const auto t = DualTone(f, 3000, 0, 0, 9600, 960);
            for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(x[i] + t[i]);
        }
        EXPECT_EQ(Decisions(&det, x), std::string(10, '.')) << c.what;
    }
}

TEST(GoerDtmfDet, EnergyGateStrictAndRelaxed) {
    // Mean square of the filtered block against minEnergy: a key at amplitude
    // 300 per tone stays under 250000 but passes the relaxed 8000; at 50 it
    // is under 8000 too.
    struct Case {
        double amplitude;
        ULONG highImpedance;
        bool detects;
    };
    // Two equal tones of amplitude A have a mean square near A x A before the filter: 360000 for
    // 600, 90000 for 300 and 2500 for 50. The high-pass takes off a little, mostly from the row
    // tone, without moving any case across its limit.
    for (const Case& c :
         {Case{600, 1, true}, Case{300, 1, false}, Case{300, 0, true}, Case{50, 0, false}}) {
        GoerDtmfDet det;
        GoerDtmfDet_Init(&det, 10, 9600);
        // This sets both the gate and the choice of share test, so the cases with 0 run entirely
        // under the relaxed rules.
        GoerDtmfDet_SetHighImpedanceAlgorithm(&det, c.highImpedance);
        const auto x = DualTone(770, c.amplitude, 1336, c.amplitude, 9600, 960);
        const std::string got = Decisions(&det, x).substr(1);  // past the filter's start
        EXPECT_EQ(got, std::string(9, c.detects ? '5' : '.'))
            << c.amplitude << " highImpedance " << c.highImpedance;
    }
}

TEST(GoerDtmfDet, WeakColumnPassesOnlyTheRelaxedTest) {
    // Column 10 dB under the row: its share of the block energy is between
    // the relaxed and the strict limits.
    const auto x = DualTone(852, 4000, 1477, 4000 * std::pow(10.0, -10 / 20.0), 9600, 960);
    // With the row at 4000 and the column at about 1265, the powers are near 4000000 and 400000
    // and the energy near 8800000. T is then about 2490000, so the row's share is 1.6 and the
    // column's 0.16, between 0.1 and 0.3.
    GoerDtmfDet strict;
    GoerDtmfDet_Init(&strict, 10, 9600);
    EXPECT_EQ(Decisions(&strict, x), std::string(10, '.'));

    GoerDtmfDet callerId2;
    GoerDtmfDet_Init(&callerId2, 10, 9600);
    GoerDtmfDet_SetCallerId2Mode(&callerId2, 1);
    // The trace checked below is issued at level 6, so the global level is raised for this part
    // and put back afterwards to leave other tests unaffected. The checks in between are EXPECTs,
    // which let the test run on to the restoring line.
    const LONG saved = g_DspTraceLevel;
    g_DspTraceLevel = 6;
    TestTraceLines trace;
    EXPECT_EQ(Decisions(&callerId2, x).substr(1), std::string(9, '9'));
    EXPECT_TRUE(trace.Has("GoerDtmfDet CallerID we are in !!!!"));
    g_DspTraceLevel = saved;

    // Turning the strict algorithm off reaches the same share test as caller-ID mode, so the same
    // weak column is accepted.
    GoerDtmfDet relaxed;
    GoerDtmfDet_Init(&relaxed, 10, 9600);
    GoerDtmfDet_SetHighImpedanceAlgorithm(&relaxed, 0);
    EXPECT_EQ(Decisions(&relaxed, x).substr(1), std::string(9, '9'));
}

TEST(GoerDtmfDet, ModeSwitchesSetTheEnergyGate) {
    enum Step { HighImpOn, HighImpOff, Cid2On, Cid2Off };
    struct Case {
        std::vector<Step> steps;
        float minEnergy;
    };
    // The gate starts at 250000 after GoerDtmfDet_Init. Each setter writes its own limit and then
    // applies the other mode's cap, so the order of two modes does not matter: relaxed then
    // caller-ID and caller-ID then relaxed both end at 8000.
    const Case cases[] = {
        {{HighImpOff}, 8000},
        {{Cid2On}, 50000},
        {{Cid2On, Cid2Off}, 250000},
        {{HighImpOff, Cid2On}, 8000},  // relaxed caps caller-ID mode at 8000
        {{HighImpOff, Cid2Off}, 8000},
        {{Cid2On, HighImpOn}, 50000},  // caller-ID mode caps the strict gate at 50000
        {{Cid2On, HighImpOff}, 8000},
        {{HighImpOff, HighImpOn}, 250000},
    };
    for (const Case& c : cases) {
        // A fresh record per case keeps the modes of one sequence from capping the gate in the
        // next.
        GoerDtmfDet det;
        GoerDtmfDet_Init(&det, 10, 9600);
        for (Step s : c.steps) {
            if (s == HighImpOn || s == HighImpOff)
                GoerDtmfDet_SetHighImpedanceAlgorithm(&det, s == HighImpOn);
            if (s == Cid2On || s == Cid2Off) GoerDtmfDet_SetCallerId2Mode(&det, s == Cid2On);
        }
        EXPECT_EQ(det.minEnergy, c.minEnergy) << "case with " << c.steps.size() << " steps";
    }
}

TEST(GoerDtmfDet, TracesTheGateAndModes) {
    GoerDtmfDet det;
    GoerDtmfDet_Init(&det, 10, 9600);
    TestTraceLines trace;
    GoerDtmfDet_SetCallerId2Mode(&det, 1);
    EXPECT_TRUE(trace.Has("SetDTMFMinEnergy -> Set Threshold to  = +50000.000000\r\n"));
    EXPECT_TRUE(trace.Has("GoerDtmfDet Set CallerId2 Mode is ON !!!"));
    GoerDtmfDet_SetCallerId2Mode(&det, 0);
    EXPECT_TRUE(trace.Has("GoerDtmfDet Set CallerId2 Mode is OFF !!!"));
    GoerDtmfDet_SetHighImpedanceAlgorithm(&det, 1);
    EXPECT_TRUE(trace.Has("GoerDtmfDet_SetHighImpedanceAlgorithm"));
    // The setter takes a negative threshold as it is, which exercises the printed sign. 1.25 is
    // exact in binary, so the six decimals are exact too.
    SetDTMFMinEnergy(&det, -1.25f);
    EXPECT_TRUE(trace.Has("SetDTMFMinEnergy -> Set Threshold to  = -1.250000\r\n"));
}

TEST(GoerDtmfDet, PiecesGiveTheSameDecisionsAsWholeBlocks) {
    // A key that starts mid-way, then silence, then another key.
    std::vector<int16_t> x(50, 0);
    const auto a = DualTone(941, 2500, 1477, 2000, 9600, 700);
    const auto b = DualTone(697, 1800, 1633, 2600, 9600, 500);
    x.insert(x.end(), a.begin(), a.end());
    x.insert(x.end(), 300, 0);
    x.insert(x.end(), b.begin(), b.end());
    // The parts add up to 1550 samples; padding to 1728 makes 18 whole blocks and leaves a silent
    // one at the end. The keys start at samples 50 and 1050, both inside a block, so partly filled
    // blocks are compared as well.
    x.resize(96 * 18, 0);

    GoerDtmfDet whole;
    GoerDtmfDet_Init(&whole, 10, 9600);
    const std::string expected = Decisions(&whole, x);
    // Without these two checks the comparison below could pass on a string of dots alone.
    ASSERT_NE(expected.find('#'), std::string::npos);
    ASSERT_NE(expected.find('A'), std::string::npos);

    for (ULONG piece : {1u, 7u, 13u, 95u, 96u}) {
        GoerDtmfDet det;
        GoerDtmfDet_Init(&det, 10, 9600);
        std::string got;
        for (size_t at = 0; at < x.size(); at += piece) {
            const ULONG n = static_cast<ULONG>(std::min<size_t>(piece, x.size() - at));
            // With pieces of 7, the one starting at sample 91 reaches 98 and so completes the
            // first block; its last 2 samples already belong to the second.
            const bool ends = (at % 96) + n >= 96;  // pieces never span two block ends
            const char d = GoerDtmfDet_Process(&det, x.data() + at, n);
            // A digit can only come from a completed block, so a piece that ends inside one must
            // return 0 even while a key is sounding.
            if (ends) {
                got += d ? d : '.';
            } else {
                EXPECT_EQ(d, 0);
            }
        }
        EXPECT_EQ(got, expected) << "pieces of " << piece;
    }

    // One call over many blocks answers the last block that detected.
    GoerDtmfDet det;
    GoerDtmfDet_Init(&det, 10, 9600);
    // The call passes '#' first, then 'A', then silence: the later digit replaces the earlier one,
    // and the silent blocks after it do not clear it.
    EXPECT_EQ(GoerDtmfDet_Process(&det, x.data(), static_cast<ULONG>(x.size())), 'A');
    const std::vector<int16_t> silence(96 * 3, 0);
    // The digit is local to one call, so a following call over silence must not repeat the 'A'.
    EXPECT_EQ(GoerDtmfDet_Process(&det, silence.data(), 96 * 3), 0);
}

}  // namespace
