#include "drivers/jxusbvip/dsp/dtmf_detector_envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

// Samples for a script of 10 ms blocks: a key character is a block of that
// key (both tones at amplitude 3000, phase running on), '.' a silent block.
std::vector<int16_t> Blocks(const std::string& script, int rate) {
    const int n = rate / 100;
    std::vector<int16_t> x;
    for (size_t b = 0; b < script.size(); ++b) {
        const char* at = std::strchr("123A456B789C*0#D", script[b]);
        for (int i = 0; i < n; ++i) {
            double v = 0;
            if (script[b] != '.' && at != nullptr) {
                const int k = static_cast<int>(at - "123A456B789C*0#D");
                const double t = static_cast<double>(b * n + i) / rate;
                v = 3000 * std::sin(2 * M_PI * g_GoerDtmfFrequencies[k / 4] * t) +
                    3000 * std::sin(2 * M_PI * g_GoerDtmfFrequencies[4 + k % 4] * t);
            }
            x.push_back(static_cast<int16_t>(std::lround(v)));
        }
    }
    return x;
}

// Feeds the script block by block; the keys reported, each followed by the
// index of the block that reported it.
std::string RunScript(DTMFDetectorEnvelope& det, const std::string& script, int rate) {
    const auto x = Blocks(script, rate);
    const size_t n = rate / 100;
    std::string out;
    for (size_t b = 0; b * n < x.size(); ++b) {
        char digits[8];
        const ULONG got = det.Process(x.data() + b * n, static_cast<ULONG>(n), digits, 8);
        for (ULONG i = 0; i < got; ++i)
            out += std::string(1, digits[i]) + "@" + std::to_string(b) + " ";
    }
    return out;
}

TEST(DTMFDetectorEnvelope, ConstructionAtBothRates) {
    struct Case {
        ULONG ms, rate, block, necessary;
    };
    for (const Case& c : {Case{40, 9600, 96, 4}, Case{40, 8000, 80, 4}, Case{40, 16000, 160, 4},
                          Case{25, 9600, 96, 2}, Case{5, 8000, 80, 1}, Case{0, 9600, 96, 1}}) {
        DTMFDetectorEnvelope det(c.ms, c.rate);
        EXPECT_EQ(det.blockLength, c.block);
        EXPECT_EQ(det.uNumberOfNecessaryConsecutiveDetections, c.necessary);
        EXPECT_EQ(det.uNumberOfAllowedNonDetections, 1u);
        EXPECT_EQ(det.uMaxNonDetectionsPercentage, 30u);
        EXPECT_EQ(det.cCurrentDigit, 0);
    }
}

TEST(DTMFDetectorEnvelope, BlockScripts) {
    struct Case {
        ULONG minMs;
        const char* script;
        const char* reports;  // key@block that reported it
    };
    const Case cases[] = {
        // Reported at the end of the second block without it.
        {40, "5555..", "5@5 "},
        {40, "555...", ""},                       // too few detections
        {40, "55.55...", "5@6 "},                 // one gap does not split the key
        {40, "55..55....", ""},                   // two gaps end it, each half too short
        {40, "55555555555555555555..", "5@21 "},  // a steady tone is reported once
        {40, "5555666677..", "5@4 6@8 "},         // a new key reports the old one at once
        {40, "55556..", "5@4 "},                  // ...even when the new one comes to nothing
        // 30 percent rule: gaps inside the key over its blocks.
        {40, "5.55.55.55..", "5@11 "},           // 3 of 10 blocks missing: 30 %, kept
        {40, "5.5.5.5...", ""},                  // 3 of 7: 42 %, dropped
        {40, "5.5.55555.6666..", "5@10 6@15 "},  // 2 of 9: 22 %, kept
        {10, "5..", "5@2 "},
        {10, "56..", "5@1 6@3 "},
        {20, "5.5..", ""},  // 1 of 3: 33 %, dropped
    };
    const LONG saved = g_DspTraceLevel;
    g_DspTraceLevel = -1;
    for (const Case& c : cases) {
        for (int rate : {9600, 8000}) {
            DTMFDetectorEnvelope det(c.minMs, rate);
            EXPECT_EQ(RunScript(det, c.script, rate), c.reports)
                << c.script << " at " << rate << " Hz";
        }
    }
    g_DspTraceLevel = saved;
}

TEST(DTMFDetectorEnvelope, NonDetectionPercentageNeverDividesByZero) {
    struct Case {
        ULONG detections, nonDetections, run, percent;
    };
    for (const Case& c :
         {Case{0, 0, 0, 0}, Case{0, 2, 2, 0}, Case{4, 0, 0, 0}, Case{4, 2, 2, 0}, Case{7, 3, 0, 30},
          Case{7, 4, 1, 30}, Case{4, 3, 0, 42}, Case{1, 0, 1, 0}, Case{0, 3, 0, 100}}) {
        DTMFDetectorEnvelope det(40, 9600);
        det.uDetections = c.detections;
        det.uNonDetections = c.nonDetections;
        det.uConsecutiveNonDetections = c.run;
        EXPECT_EQ(det.NonDetectionPercentage(), c.percent)
            << c.detections << "/" << c.nonDetections << "/" << c.run;
    }
}

TEST(DTMFDetectorEnvelope, TracesTheJudgement) {
    TestTraceLines trace;
    DTMFDetectorEnvelope det(40, 9600);
    RunScript(det, "5555..555...5.5.5.5..", 9600);
    EXPECT_TRUE(trace.Has("DTMF detected in the current block: 5\n"));
    EXPECT_TRUE(trace.Has(
        "No DTMF in the current block. Non-detections still within allowed range (1 <= 1)\n"));
    EXPECT_TRUE(trace.Has("Full DTMF detected: 5, based on 4 blocks\n"));
    EXPECT_TRUE(trace.Has("Too few detections (3 < 4). DTMF 5 will be considered UNDETECTED\n"));
    EXPECT_TRUE(
        trace.Has("Percantage of non-detections is too high (42 > 30). DTMF 5 will be "
                  "considered UNDETECTED\n"));
}

TEST(DTMFDetectorEnvelope, PiecesAcrossCallsGiveTheSameKeys) {
    const std::string script = "..1111.2222.33.33...4444444..#####....";
    const LONG saved = g_DspTraceLevel;
    g_DspTraceLevel = -1;
    for (int rate : {9600, 8000}) {
        const auto x = Blocks(script, rate);
        for (ULONG piece : {1u, 33u, 80u, 97u, 800u}) {
            DTMFDetectorEnvelope det(40, rate);
            std::string keys;
            for (size_t at = 0; at < x.size(); at += piece) {
                char digits[5];
                const ULONG n = static_cast<ULONG>(std::min<size_t>(piece, x.size() - at));
                keys.append(digits, det.Process(x.data() + at, n, digits, 5));
            }
            EXPECT_EQ(keys, "1234#") << rate << " Hz, pieces of " << piece;
        }
    }
    g_DspTraceLevel = saved;
}

TEST(DTMFDetectorEnvelope, StopsAtCapacityAndLeavesTheRestUnread) {
    const LONG saved = g_DspTraceLevel;
    g_DspTraceLevel = -1;
    const auto x = Blocks("1111222233334444..", 9600);
    DTMFDetectorEnvelope det(40, 9600);
    char digits[2];
    EXPECT_EQ(det.Process(x.data(), static_cast<ULONG>(x.size()), digits, 0), 0u);
    EXPECT_EQ(det.cCurrentDigit, 0);  // nothing was read
    // The first key is written when the second starts (block 4); the call
    // ends there and the later samples are not read.
    EXPECT_EQ(det.Process(x.data(), static_cast<ULONG>(x.size()), digits, 1), 1u);
    EXPECT_EQ(digits[0], '1');
    EXPECT_EQ(det.cCurrentDigit, '2');
    EXPECT_EQ(det.uDetections, 1u);
    // Going on from the block after: the rest of the keys.
    std::string rest;
    for (size_t at = 5 * 96; at < x.size(); at += 96) {
        rest.append(digits, det.Process(x.data() + at, 96, digits, 2));
    }
    EXPECT_EQ(rest, "234");
    g_DspTraceLevel = saved;
}

TEST(DTMFDetectorEnvelope, ResetForgetsTheCandidate) {
    const LONG saved = g_DspTraceLevel;
    g_DspTraceLevel = -1;
    DTMFDetectorEnvelope det(40, 9600);
    RunScript(det, "555", 9600);
    EXPECT_EQ(det.cCurrentDigit, '5');
    det.Reset();
    EXPECT_EQ(det.cCurrentDigit, 0);
    EXPECT_EQ(det.uDetections, 0u);
    EXPECT_EQ(RunScript(det, "5..", 9600), "");  // the three earlier blocks no longer count
    g_DspTraceLevel = saved;
}

TEST(DTMFDetectorEnvelope, ComesFromTheDriverPool) {
    const ULONG before = SDCountUnfreedBlocks();
    DTMFDetectorEnvelope* det = SDNew<DTMFDetectorEnvelope>(40u, 9600u);
    ASSERT_NE(det, nullptr);
    EXPECT_EQ(SDCountUnfreedBlocks(), before + 1);
    EXPECT_EQ(det->blockLength, 96u);
    SDDelete(det);
    EXPECT_EQ(SDCountUnfreedBlocks(), before);
}

}  // namespace
