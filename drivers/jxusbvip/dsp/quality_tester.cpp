/*
 * Scores an echo filter with decibel comparisons that all go through CheckEnergy. TestECQuality
 * combines two verdicts: the ratio of the energies summed block by block during training, and the
 * shape of the coefficients around their largest tap. The configuration decides which of them
 * count, and it must enable the white-noise test before blocks are accumulated, since otherwise
 * they are ignored. A reset clears the sums and sets the filter length but leaves the
 * configuration alone.
 */
#include "drivers/jxusbvip/dsp/quality_tester.h"

#include <cmath>

#include "drivers/jxusbvip/base/osdep.h"

namespace {

// Samples are scaled by 0.001 before squaring to keep the float sum small: 96 samples of 1000 give
// 96.0. The scale cancels out when two block energies are divided.
float BlockEnergy(const int16_t* x, uint32_t n) {
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(x[i]) * 0.001f;
        sum += v * v;
    }
    return sum;
}

// Sum of (c - mean) squared over c[begin, end); 0 for an empty part.
float Spread(const float* c, int32_t begin, int32_t end) {
    // Returning here also avoids dividing by zero when a window reaches an end of the filter and
    // leaves no taps on that side.
    if (end <= begin) return 0.0f;
    float mean = 0.0f;
    for (int32_t k = begin; k < end; ++k) mean += c[k];
    mean /= static_cast<float>(end - begin);
    float sum = 0.0f;
    for (int32_t k = begin; k < end; ++k) sum += (c[k] - mean) * (c[k] - mean);
    return sum;
}

struct WindowSplit {
    float significant;
    float rest;
};

// Splits the filter into the window from maxTap - left to maxTap + right, both ends included, and
// the taps outside it. The two outside parts each get their own mean, so a constant offset in a
// part adds nothing to its spread.
WindowSplit Split(const float* c, int32_t length, int32_t maxTap, uint32_t left, uint32_t right,
                  const char* which) {
    // The subtraction is done in signed arithmetic so that a peak near the start goes negative and
    // is clipped: peak 3 with 8 left taps gives -5, then 0.
    int32_t s = maxTap - static_cast<int32_t>(left);
    if (s < 0) s = 0;
    int32_t e = maxTap + static_cast<int32_t>(right);
    if (e >= length) e = length - 1;
    SD_TRACE(0, "TestCoeffs. %s leftTap = %d. %s rightTap = %d\n", which, s, which, e);
    return {Spread(c, s, e + 1), Spread(c, 0, s) + Spread(c, e + 1, length)};
}

}  // namespace

// A record passed in by the caller is also overwritten with the defaults, so custom settings have
// to be applied with Tester_SetCoeffs after this call.
QualityTester* QualityTesterCreate(QualityTester* tester, uint32_t length) {
    if (tester == nullptr) {
        tester = static_cast<QualityTester*>(SDAllocMemory(sizeof(QualityTester)));
        if (tester == nullptr) return nullptr;
    }
    TesterConfig_SetDefaults(tester);
    QualityTesterReset(tester, length);
    return tester;
}

void QualityTesterDestroy(QualityTester* tester) {
    SDFreeMemory(tester);
}

// TestCoeffs later reads this many floats, so length must not exceed the coefficient array it is
// given.
void QualityTesterReset(QualityTester* tester, uint32_t length) {
    tester->captureEnergy = 0.0f;
    tester->residualEnergy = 0.0f;
    tester->maxTapIndex = 0;
    tester->echoFilterLength = length;
    SD_TRACE(0, "QualityTesterReset\n");
}

void TesterConfig_SetDefaults(QualityTester* tester) {
    TesterConfig& c = tester->cfg;
    c.shapeTest = 1;
    c.whiteNoiseTest = 0;
    // As plain ratios, -2.5 dB is about 0.56 and 1.5 dB about 1.41: the narrow window may hold
    // somewhat less than the rest, while the wide one must hold more.
    c.firstRatioThreshold = -2.5f;
    c.secondRatioThreshold = 1.5f;
    c.absEnergyThreshold = -50.0f;
    c.whiteNoiseThreshold = 5.0f;
    c.mSecBetweenRetrains = 1000;
    c.numOfMaxRetrains = 2;
    c.EnergyMeasurementDuration = 0;
    // With the peak tap itself, the windows span 8 + 1 + 7 = 16 and 16 + 1 + 15 = 32 taps.
    c.numOfFirstLeftTaps = 8;
    c.numOfFirstRightTaps = 7;
    c.numOfSecondLeftTaps = 16;
    c.numOfSecondRightTaps = 15;
    SD_TRACE(0, "TesterConfig_SetDefaults");
}

// Replaces the whole configuration at once. The energies already summed and the filter length
// stay, so the thresholds can change between a measurement and its verdict.
void Tester_SetCoeffs(QualityTester* tester, const TesterConfig* cfg) {
    tester->cfg = *cfg;
    const TesterConfig& c = tester->cfg;
    SD_TRACE(0, "Tester_SetCoeffs");
    SD_TRACE(0, "shape test enable = %d", c.shapeTest);
    SD_TRACE(0, "white noise test enable = %d", c.whiteNoiseTest);
    SD_TRACE_FLOAT(0, "coeffs first ratio threshold =  = %c%d.%06d\r\n", c.firstRatioThreshold);
    SD_TRACE_FLOAT(0, "coeffs second ratio threshold =  = %c%d.%06d\r\n", c.secondRatioThreshold);
    SD_TRACE_FLOAT(0, "coeffs abs energy threshold =  = %c%d.%06d\r\n", c.absEnergyThreshold);
    SD_TRACE_FLOAT(0, "white noise test threshold =  = %c%d.%06d\r\n", c.whiteNoiseThreshold);
    SD_TRACE(0, "Energy Measurement duration = %d", c.EnergyMeasurementDuration);
    SD_TRACE(0, "mSec between retrains = %d", c.mSecBetweenRetrains);
    SD_TRACE(0, "num of max retrains = %d", c.numOfMaxRetrains);
    SD_TRACE(0, "num of first left taps = %d", c.numOfFirstLeftTaps);
    SD_TRACE(0, "num of first right taps = %d", c.numOfFirstRightTaps);
    SD_TRACE(0, "num of second left taps = %d", c.numOfSecondLeftTaps);
    SD_TRACE(0, "num of second right taps = %d", c.numOfSecondRightTaps);
}

void QualityTester_AccumulateEnergy(QualityTester* tester, const int16_t* capture,
                                    const int16_t* residual, uint32_t n) {
    if (!tester->cfg.whiteNoiseTest) return;
    tester->captureEnergy += BlockEnergy(capture, n);
    tester->residualEnergy += BlockEnergy(residual, n);
}

int32_t CheckEnergy(float a, float b, float threshold) {
    // A zero b with a positive a gives infinity and passes any finite threshold, which is how a
    // filter with nothing outside its window succeeds. A zero a with a positive b gives minus
    // infinity and fails.
    const float db = 10.0f * std::log10(a / b);
    SD_TRACE_FLOAT(0, "Check Energy: (db) =  = %c%d.%06d\r\n", db);
    return db > threshold;  // an undefined ratio (NaN) fails
}

int32_t TestCoeffs(QualityTester* tester, const float* coeffs) {
    const int32_t length = static_cast<int32_t>(tester->echoFilterLength);
    if (length <= 0 || coeffs == nullptr) return 0;
    int32_t maxTap = 0;
    for (int32_t k = 1; k < length; ++k) {
        // Magnitudes are compared, so a negative peak counts too. The strict comparison keeps the
        // first of equal peaks.
        if (std::fabs(coeffs[k]) > std::fabs(coeffs[maxTap])) maxTap = k;
    }
    tester->maxTapIndex = static_cast<uint32_t>(maxTap);
    SD_TRACE(0, "max index of tap returns %d \n", maxTap);
    const TesterConfig& c = tester->cfg;
    const WindowSplit w1 =
        Split(coeffs, length, maxTap, c.numOfFirstLeftTaps, c.numOfFirstRightTaps, "first");
    const WindowSplit w2 =
        Split(coeffs, length, maxTap, c.numOfSecondLeftTaps, c.numOfSecondRightTaps, "second");
    SD_TRACE_FLOAT(0,
                   "Checking first ratio of significant to rest taps. threshold =  = %c%d.%06d\r\n",
                   c.firstRatioThreshold);
    const int32_t first = CheckEnergy(w1.significant, w1.rest, c.firstRatioThreshold);
    SD_TRACE_FLOAT(
        0, "Checking second ratio of significant to rest taps. threshold =  = %c%d.%06d\r\n",
        c.secondRatioThreshold);
    const int32_t second = CheckEnergy(w2.significant, w2.rest, c.secondRatioThreshold);
    SD_TRACE_FLOAT(0, "checking abs energy of significant taps. threshold =  = %c%d.%06d\r\n",
                   c.absEnergyThreshold);
    // Dividing by 1 turns the ratio check into an absolute level check. A lone tap of 0.1 in a
    // 32-tap window has a spread of 0.01 * 31/32 = 0.0096875, about -20.1 dB, well above the
    // default -50 dB.
    const int32_t energy = CheckEnergy(w2.significant + w2.rest, 1.0f, c.absEnergyThreshold);
    SD_TRACE(
        0, "energy test result = %d. first ratio test result = %d. second ratio test result = %d\n",
        energy, first, second);
    // Either window may show the concentration, but the level check is mandatory, so a nearly
    // empty filter cannot pass on its ratios alone.
    return (first || second) && energy;
}

int32_t TestECQuality(QualityTester* tester, const float* coeffs) {
    SD_TRACE(0, "TestECQuality. obj->whiteNoiseTest = %d. obj->shapeTest = %d\n",
             tester->cfg.whiteNoiseTest, tester->cfg.shapeTest);
    // Starts as a pass, so a disabled test cannot fail the filter; with both tests disabled the
    // result is 1.
    int32_t result = 1;
    if (tester->cfg.whiteNoiseTest) {
        result = CheckEnergy(tester->captureEnergy, tester->residualEnergy,
                             tester->cfg.whiteNoiseThreshold);
    }
    if (!tester->cfg.shapeTest) return result;
    // A failed white-noise test short-circuits this, and maxTapIndex then keeps its earlier value.
    return result && TestCoeffs(tester, coeffs);
}
