// The production tests run from the tick on the processed capture: the
// hybrid test (the echo of a stepped sweep, its level and harmonic distortion
// per tone) and the DC-decrease test (the captured energy with the line
// interface's DC state low, then high). Their verdicts go to every client.
#include <cstring>

#include "drivers/jxusbvip/dsp/fdlec.h"
#include "drivers/jxusbvip/dsp/fft.h"
#include "drivers/jxusbvip/dsp/hybrid_measurements.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "protocol/imm_codes.h"

namespace {

// Judges the line hardware from captured blocks, one tick at a time. ProductionTestTick waits out
// a start countdown and hands the block to one of two tests, which find their phase by comparing
// the stream position productionTestSizeCopied with windows shifted by the echo delay. The hybrid
// test takes a silence spectrum first and then measures each tone against it, one frequency index
// after another. The DC test sums energy over two phases and judges their ratio. Both end through
// ReportProductionTestResult.
constexpr float kPtNormalizer = 30000.0f;
constexpr float kPtSilenceLowLimit = -200.0f;
constexpr int64_t kPtSweepSilence = 384;  // samples before the first tone and after each
constexpr int64_t kPtSweepStep = 768;     // one tone and its silence
constexpr int64_t kPtStepHz = 75;
constexpr int64_t kPtDcPhase = 9600;  // one second in each DC state
// Far beyond any bin of a 128-point block; keeps a tester's frequencies in range.
constexpr int64_t kPtBinLimit = 1 << 20;

// Clamps to 0..2^20 before narrowing, so a large 64-bit value cannot wrap in int32_t: -5 becomes 0
// and 2000000 becomes 1048576.
int32_t Bounded(int64_t v) {
    return static_cast<int32_t>(v < 0 ? 0 : (v > kPtBinLimit ? kPtBinLimit : v));
}

}  // namespace

// While both tests are requested the hybrid test has precedence. The countdown drops whole blocks,
// so a count of 3 skips three ticks before the first sample is looked at.
void StateMachine::ProductionTestTick(const int16_t* processed, ULONG n) {
    if (!bProductionTestRunning || processed == nullptr) return;
    if (productionTestStartCountdown != 0) {
        --productionTestStartCountdown;
        return;
    }
    if (bHybridTestRequested) {
        TestHybrid(processed, n);
    } else if (bDcDecreaseTestRequested) {
        TestDcDecrease(processed, n);
    }
}

// The windows have strict bounds. With blocks of 96 and a delay of 10, positions 96, 192 and 288
// fall in the silence; tone 0 starts at 394, so 480 is its first block and 576 its second. Unlike
// TestDcDecrease, this method reads the position without advancing it.
void StateMachine::TestHybrid(const int16_t* samples, ULONG n) {
    SmRecorderSend("SMPHYB", samples, n * sizeof(int16_t));
    const int64_t d = pFdLineEc != nullptr ? pFdLineEc->echoDelay : 0;
    const int64_t p = productionTestSizeCopied;
    const int64_t block = n;
    const int64_t toneStart = d + kPtSweepSilence + kPtSweepStep * productionTestFreqIndex;
    const ProdTestThresholds& t = prodTestThresholds;
    const ULONG bins = kSmProductionTestBins;
    auto traceSizes = [this]() {
        SD_TRACE(0, "TestHybrid : productionTestSizeCopied = %d. productionTestSize = %d",
                 static_cast<int>(productionTestSizeCopied), static_cast<int>(productionTestSize));
    };

    if (d < p && p < d + kPtSweepSilence - block) {
        // The silence before the sweep: its spectrum, and its level.
        const ULONG before = productionTestSampleCount;
        // Samples are stored from index 1, while RealFFT gets the array's base. The count stops at
        // bins, and comparing it with its earlier value makes the transform run once, on the block
        // that fills the array.
        for (ULONG i = 0; i < n && productionTestSampleCount < bins; ++i) {
            productionTestSilence[1 + productionTestSampleCount++] = samples[i];
        }
        if (before < bins && productionTestSampleCount == bins) {
            RealFFT(productionTestSilence, static_cast<int32_t>(bins), 1);
            PowerSpectrum(productionTestSilence, productionTestSilence, static_cast<int32_t>(bins));
        }
        // A silence out of limits ends the test at once with result 0, whereas a failed tone marks
        // the result and lets the sweep go on.
        if (!CheckEnergyInLimit(calcACEnergy(samples, n), t.PT_Silence_Energy, kPtSilenceLowLimit,
                                kPtNormalizer)) {
            ReportProductionTestResult(PRODUCTION_TEST_HYBRID_REPORT, 0);
            return;
        }
        SD_TRACE(0, "TestHybrid : Silence energy measure");
    } else if (toneStart < p && p < toneStart + block) {
        // The first echo block of tone k.
        productionTestEchoEnergy = calcACEnergy(samples, n);
        const ULONG copy = n < bins ? n : bins;
        for (ULONG i = 0; i < copy; ++i) productionTestTone[1 + i] = samples[i];
        // Set rather than added to, so this tone replaces the samples counted for the silence or
        // the previous tone.
        productionTestSampleCount = copy;
    } else if (toneStart + block < p && p < toneStart + 2 * block) {
        // The second: the tone's level and distortion.
        productionTestEchoEnergy = (productionTestEchoEnergy + calcACEnergy(samples, n)) / 2.0f;
        for (ULONG i = 0; i < n && productionTestSampleCount < bins; ++i) {
            productionTestTone[1 + productionTestSampleCount++] = samples[i];
        }
        // The index picks the frequency in steps of 75 Hz: a start of 300 and index 2 give 450,
        // which is frequency number 6.
        const int64_t f = static_cast<int64_t>(t.PT_Echo_Response_Start_Freq) +
                          kPtStepHz * productionTestFreqIndex;
        const int32_t mainBin = Bounded(f * static_cast<int64_t>(bins) / PROCESS_SAMPLE_RATE);
        const int32_t frequencyNumber = Bounded(f / kPtStepHz);
        const float thd = calcTHD(productionTestTone, static_cast<int32_t>(bins), mainBin,
                                  productionTestSilence, kPtNormalizer);
        if (!CheckTHDInLimit(thd, frequencyNumber, static_cast<int32_t>(bins),
                             t.PT_1st_Freq_Thd_Threshold, t.PT_2nd_Freq_Thd_Threshold,
                             t.PT_3rd_Freq_Thd_Threshold, t.PT_4th_Freq_Thd_Threshold)) {
            productionTestResult = 0;
            traceSizes();
            SD_TRACE(0, "TestHybrid CheckTHDResult FAILED");
        }
        if (!CheckEnergyInLimit(productionTestEchoEnergy, t.PT_Echo_Response_High_Limit,
                                t.PT_Echo_Response_Low_Limit, kPtNormalizer)) {
            productionTestResult = 0;
            traceSizes();
            SD_TRACE(0, "TestHybrid CheckEnergyInLimit FAILED");
        }
        SD_TRACE(0, "TestHybrid : This concludes testing the echo of freq number %d",
                 static_cast<int>(frequencyNumber));
        // Moves toneStart on by 768 samples, so the next tone's window opens after this one has
        // been judged.
        ++productionTestFreqIndex;
    } else if (p >= d + static_cast<int64_t>(productionTestSize) - kPtSweepSilence) {
        SD_TRACE(0, "TestHybrid : ProductionTest. All frequencies tested.");
        traceSizes();
        ReportProductionTestResult(PRODUCTION_TEST_HYBRID_REPORT, productionTestResult);
    }
}

void StateMachine::TestDcDecrease(const int16_t* samples, ULONG n) {
    SmRecorderSend("SMPDCD", samples, n * sizeof(int16_t));
    const int64_t d = pFdLineEc != nullptr ? pFdLineEc->echoDelay : 0;
    const int64_t p = productionTestSizeCopied;
    const int64_t block = n;
    if (p == 0) {
        SD_TRACE(0, "StateMachine: set DcDecrease State to LOW");
        setHW_DC_State(0);
    }
    // The echo of this phase arrives d samples late, and the window closes a block early to keep
    // the change of state out of the sum.
    if (d < p && p < d + kPtDcPhase - block) {
        productionTestRingEnergy[0] += calcACEnergy(samples, n);
    }
    // The position grows from 0 by n, so equality needs an n that divides 9600; blocks of 96 reach
    // it after 100 ticks.
    if (p == kPtDcPhase) {
        SD_TRACE(0, "StateMachine: set DcDecrease State to HIGH");
        setHW_DC_State(1);
    }
    if (d + kPtDcPhase < p && p < d + 2 * kPtDcPhase - block) {
        productionTestRingEnergy[1] += calcACEnergy(samples, n);
    }
    if (p > d + 2 * kPtDcPhase) {
        const float first = productionTestRingEnergy[0];
        const float second = productionTestRingEnergy[1];
        SD_TRACE_FLOAT(0, "First Ring Energy =  = %c%d.%06d", first);
        SD_TRACE_FLOAT(0, "Second Ring Energy =  = %c%d.%06d", second);
        const float ratio = first / second;
        SD_TRACE_FLOAT(0, "Ring Energy Result =  = %c%d.%06d", ratio);
        const ProdTestThresholds& t = prodTestThresholds;
        // Both limits are exclusive: sums of 6 and 3 give 2, which passes between 1.5 and 3. Two
        // zero sums give NaN, which fails both comparisons.
        productionTestResult =
            t.PT_Ring_Energy_Min_Decrease < ratio && ratio < t.PT_Ring_Energy_Max_Decrease ? 1 : 0;
        ReportProductionTestResult(PRODUCTION_TEST_DC_DECREASE_REPORT, productionTestResult);
    }
    productionTestSizeCopied += n;
}
