/*
 * Turns a stream of 16-bit samples into at most one digit per block. Each sample passes the
 * high-pass filter, then feeds eight resonators and the block's energy sum; a full block goes to
 * DecideBlock, which applies the energy gate, the dominance tests and the tone-share tests in that
 * order. Running state stays in the caller's record, so a block may span several calls.
 * GoerDtmfDet_Init must come first because it sets the coefficients, block length and filter
 * pointers; the mode setters come after it, since it puts the modes back to their defaults.
 */
#include "drivers/jxusbvip/dsp/goer_dtmf_det.h"

#include <cmath>

#include "drivers/jxusbvip/base/osdep.h"

const float g_GoerDtmfFrequencies[kGoerDtmfFrequencies] = {697.0f,  770.0f,  852.0f,  941.0f,
                                                           1209.0f, 1336.0f, 1477.0f, 1633.0f};
const char g_GoerDtmfKeypad[4][5] = {"123A", "456B", "789C", "*0#D"};

namespace {

// Second-order Butterworth high-pass at 450 Hz (bilinear transform): the
// 16000 Hz design, and the 9600 Hz design that serves every other rate.
constexpr float kFilterB16000[3] = {0.8825112f, -1.7650224f, 0.8825112f};
// The leading denominator coefficient is taken as 1, and these two are subtracted in
// GoerDtmfDet_Process. The three numerator values sum to 0, so a constant offset in the input dies
// out.
constexpr float kFilterA16000[2] = {-1.7511708f, 0.7788740f};
constexpr float kFilterB9600[3] = {0.8118318f, -1.6236635f, 0.8118318f};
constexpr float kFilterA9600[2] = {-1.5879371f, 0.6593899f};

// This is a ratio of powers, so 1.25 is about 1 dB.
constexpr float kDominance = 1.25f;  // strongest bin over the runner-up of its group
// For two equal tones of peak A the block's mean square is about A x A and the two bin powers sum
// to half of that, a share of 0.5, well above this limit.
constexpr float kToneShareOfEnergy = 0.283f;
constexpr float kStrongTone = 0.3f;  // a tone's share of T, both tones in the strict test
constexpr float kWeakTone = 0.1f;    // the weaker tone's share in the relaxed test

// Four floats as one value: the eight Goertzel filters run as two of these.
typedef float Float4 __attribute__((vector_size(16)));

// The strongest of four powers when it dominates the other three, else -1.
// The lowest index wins a tie; a runner-up of 0 passes, all four 0 fail.
int DominantBin(const float* power) {
    int best = 0;
    for (int k = 1; k < 4; ++k) {
        if (power[k] > power[best]) best = k;
    }
    // Starting below 0 lets a power of exactly 0 become the runner-up, which the next test handles
    // before the division.
    float runnerUp = -1.0f;
    for (int k = 0; k < 4; ++k) {
        if (k != best && power[k] > runnerUp) runnerUp = power[k];
    }
    if (runnerUp == 0.0f) return power[best] > 0.0f ? best : -1;
    // The ratio must exceed the limit: 10 against 8 is exactly 1.25 and fails, 10 against 7
    // passes.
    return power[best] / runnerUp > kDominance ? best : -1;
}

// The decision at the end of a block; s1 and s2 are the Goertzel states.
char DecideBlock(GoerDtmfDet* det, const float* s1, const float* s2) {
    const float n = static_cast<float>(det->blockLength);
    const float e = det->blockEnergy / n;
    // The field holds the mean only until GoerDtmfDet_Process clears it for the next block.
    det->blockEnergy = e;
    // With highImpedance 0 the relaxed limit is enough even if minEnergy is higher. The negated
    // form also rejects a NaN energy, as comparisons with NaN are false.
    if (!(e > det->minEnergy || (e > kGoerDtmfRelaxedMinEnergy && det->highImpedance == 0))) {
        return 0;
    }
    float power[kGoerDtmfFrequencies];
    const float n2 = n * n;
    for (int k = 0; k < kGoerDtmfFrequencies; ++k) {
        // This is the squared magnitude at the bin's frequency, taken from the last two states
        // without complex arithmetic. Dividing by n squared makes it about A x A / 4 for a tone of
        // peak A, whatever the block length.
        power[k] = (s1[k] * s1[k] + s2[k] * s2[k] - det->coef[k] * s1[k] * s2[k]) / n2;
    }
    const int row = DominantBin(power);
    if (row < 0) return 0;
    // The result is 0..3 within the column group: it indexes the keypad directly but needs 4 added
    // to index power.
    const int col = DominantBin(power + 4);
    if (col < 0) return 0;
    const float t = kToneShareOfEnergy * e;
    if (!(power[row] + power[4 + col] > t)) return 0;
    const float qRow = power[row] / t;
    const float qCol = power[4 + col] / t;
    // The strict test wants both tones above 0.3 of t. A column 10 dB under its row has a share
    // near 0.16 and passes only the other branch, where either tone may be the weak one.
    if (det->highImpedance == 1 && det->callerId2Mode != 1) {
        if (!(qRow > kStrongTone && qCol > kStrongTone)) return 0;
    } else {
        if (!((qRow > kStrongTone && qCol > kWeakTone) ||
              (qCol > kStrongTone && qRow > kWeakTone))) {
            return 0;
        }
        SD_TRACE(6, "GoerDtmfDet CallerID we are in !!!!");
    }
    return g_GoerDtmfKeypad[row][col];
}

}  // namespace

void GoerDtmfDet_Init(GoerDtmfDet* det, ULONG blockMs, ULONG sampleRate) {
    // The product is formed in 64 bits so that it cannot wrap. 10 ms at 9600 Hz gives 96; a result
    // of 0 becomes 1 because DecideBlock divides by the length and GoerDtmfDet_Process reads 0 as
    // uninitialised.
    const uint64_t n = static_cast<uint64_t>(blockMs) * sampleRate / 1000;
    det->blockLength = n == 0 ? 1 : static_cast<ULONG>(n);
    for (int k = 0; k < kGoerDtmfFrequencies; ++k) {
        det->coef[k] = static_cast<float>(2.0 * std::cos(2.0 * M_PI * g_GoerDtmfFrequencies[k] /
                                                         static_cast<double>(sampleRate)));
    }
    GoerDtmfDet_Reset(det);
    det->highImpedance = 1;
    det->callerId2Mode = 0;
    det->minEnergy = kGoerDtmfStrictMinEnergy;
    if (sampleRate == 16000) {
        det->filterB = kFilterB16000;
        det->filterA = kFilterA16000;
        SD_TRACE(0, "GoerztelDtmfDetector : Sample Rate 16000");
    } else {
        // A digital filter's corner scales with the sample rate, so at 8000 Hz this design cuts at
        // about 375 Hz.
        det->filterB = kFilterB9600;
        det->filterA = kFilterA9600;
        SD_TRACE(0, "GoerztelDtmfDetector : Sample Rate 9600");
    }
}

// Clears only what samples have built up. Coefficients, block length, modes, gate and filter
// choice survive, so a detector can be restarted without another Init.
void GoerDtmfDet_Reset(GoerDtmfDet* det) {
    det->filterIn1 = det->filterIn2 = 0.0f;
    det->filterOut1 = det->filterOut2 = 0.0f;
    for (GoerDtmfGoertzel& g : det->goertzel) g.s1 = g.s2 = 0.0f;
    det->blockEnergy = 0.0f;
    det->sampleCount = 0;
}

char GoerDtmfDet_Process(GoerDtmfDet* det, const int16_t* samples, ULONG count) {
    const ULONG n = det->blockLength;
    if (n == 0) return 0;  // never initialised
    const float b0 = det->filterB[0], b1 = det->filterB[1], b2 = det->filterB[2];
    const float a1 = det->filterA[0], a2 = det->filterA[1];
    float x1 = det->filterIn1, x2 = det->filterIn2;
    float y1 = det->filterOut1, y2 = det->filterOut2;
    const Float4 cLow = {det->coef[0], det->coef[1], det->coef[2], det->coef[3]};
    const Float4 cHigh = {det->coef[4], det->coef[5], det->coef[6], det->coef[7]};
    Float4 s1Low, s2Low, s1High, s2High;
    for (int k = 0; k < 4; ++k) {
        s1Low[k] = det->goertzel[k].s1;
        s2Low[k] = det->goertzel[k].s2;
        s1High[k] = det->goertzel[4 + k].s1;
        s2High[k] = det->goertzel[4 + k].s2;
    }
    char digit = 0;
    while (count > 0) {
        // sampleCount is below n here, so each pass consumes at least one sample. With n = 96, 90
        // samples held and 20 arriving, the first run takes 6 and completes the block; the second
        // takes 14.
        const ULONG room = n - det->sampleCount;
        const ULONG run = count < room ? count : room;
        float energy = det->blockEnergy;
        for (ULONG i = 0; i < run; ++i) {
            const float v = samples[i];
            // Ordered so that only one multiply-add depends on the previous output.
            const float y = (b0 * v + b1 * x1 + b2 * x2 - a2 * y2) - a1 * y1;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            // Each lane computes y + coef x s1 - s2. Both next values are formed before the states
            // shift, and s2 must take the old s1 before s1 is overwritten.
            const Float4 nextLow = cLow * s1Low + (y - s2Low);
            const Float4 nextHigh = cHigh * s1High + (y - s2High);
            s2Low = s1Low;
            s1Low = nextLow;
            s2High = s1High;
            s1High = nextHigh;
            // Energy is summed after the filter, on the same signal the resonators see, so
            // DecideBlock can compare tone powers with it.
            energy += y * y;
        }
        samples += run;
        count -= run;
        det->blockEnergy = energy;
        det->sampleCount += run;
        if (det->sampleCount < n) break;

        float s1[kGoerDtmfFrequencies], s2[kGoerDtmfFrequencies];
        for (int k = 0; k < 4; ++k) {
            s1[k] = s1Low[k];
            s2[k] = s2Low[k];
            s1[4 + k] = s1High[k];
            s2[4 + k] = s2High[k];
        }
        const char d = DecideBlock(det, s1, s2);
        // A later block without a digit does not erase an earlier one, while a later digit
        // replaces it.
        if (d != 0) digit = d;
        det->sampleCount = 0;
        det->blockEnergy = 0.0f;
        // Resonators start each block from zero, but the high-pass history runs on, so the filter
        // has no start-up transient at block boundaries.
        s1Low = s2Low = s1High = s2High = Float4{};
    }
    det->filterIn1 = x1;
    det->filterIn2 = x2;
    det->filterOut1 = y1;
    det->filterOut2 = y2;
    for (int k = 0; k < 4; ++k) {
        det->goertzel[k].s1 = s1Low[k];
        det->goertzel[k].s2 = s2Low[k];
        det->goertzel[4 + k].s1 = s1High[k];
        det->goertzel[4 + k].s2 = s2High[k];
    }
    return digit;
}

void SetDTMFMinEnergy(GoerDtmfDet* det, float threshold) {
    det->minEnergy = threshold;
    // The value is traced in parts: -1.25 is printed as -1.250000.
    const SDTraceFloat t(threshold);
    SD_TRACE(0, "SetDTMFMinEnergy -> Set Threshold to  = %c%d.%06d\r\n", t.sign, t.whole, t.micro);
}

void GoerDtmfDet_SetHighImpedanceAlgorithm(GoerDtmfDet* det, ULONG on) {
    SD_TRACE(0, "GoerDtmfDet_SetHighImpedanceAlgorithm");
    det->highImpedance = on;
    SetDTMFMinEnergy(det, on ? kGoerDtmfStrictMinEnergy : kGoerDtmfRelaxedMinEnergy);
    // Caller-ID mode only lowers the gate: 250000 becomes 50000, while the relaxed 8000 stays.
    if (det->callerId2Mode == 1 && det->minEnergy > kGoerDtmfCallerId2MinEnergy) {
        SetDTMFMinEnergy(det, kGoerDtmfCallerId2MinEnergy);
    }
}

void GoerDtmfDet_SetCallerId2Mode(GoerDtmfDet* det, ULONG on) {
    if (on) {
        SetDTMFMinEnergy(det, kGoerDtmfCallerId2MinEnergy);
        det->callerId2Mode = 1;
        SD_TRACE(0, "GoerDtmfDet Set CallerId2 Mode is ON !!!");
    } else {
        SetDTMFMinEnergy(det, kGoerDtmfStrictMinEnergy);
        det->callerId2Mode = 0;
        SD_TRACE(0, "GoerDtmfDet Set CallerId2 Mode is OFF !!!");
    }
    // The mirror of the cap in the other setter, so the final gate does not depend on which mode
    // was set first. Both setters overwrite a threshold given directly to SetDTMFMinEnergy.
    if (det->highImpedance == 0 && det->minEnergy > kGoerDtmfRelaxedMinEnergy) {
        SetDTMFMinEnergy(det, kGoerDtmfRelaxedMinEnergy);
    }
}
