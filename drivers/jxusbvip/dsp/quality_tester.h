// Judges whether a trained echo-canceller filter is plausible. The shape
// test looks at the coefficients: a real echo path shows one region of large
// taps around the largest one and little elsewhere. The white-noise test
// compares the energy of the capture with that of the residual measured
// during a quality-checked slow training.
#pragma once

#include <cstdint>

// Configuration (52 bytes); also the settings record of the tester.
struct TesterConfig {
    uint32_t shapeTest;          // include the shape test in TestECQuality
    uint32_t whiteNoiseTest;     // measure energies, include the white-noise test
    float firstRatioThreshold;   // dB, first window
    float secondRatioThreshold;  // dB, second window
    float absEnergyThreshold;    // dB
    float whiteNoiseThreshold;   // dB, capture over residual energy
    uint32_t mSecBetweenRetrains;
    uint32_t numOfMaxRetrains;
    uint32_t EnergyMeasurementDuration;  // samples of the quality-checked slow training
    uint32_t numOfFirstLeftTaps;
    uint32_t numOfFirstRightTaps;
    uint32_t numOfSecondLeftTaps;
    uint32_t numOfSecondRightTaps;
};
static_assert(sizeof(TesterConfig) == 52, "thirteen 32-bit values");

// The settings record of the tester as the loader hands it over.
struct ECTesterParams {
    TesterConfig cfg;
};
static_assert(sizeof(ECTesterParams) == 52);

struct QualityTester {
    float captureEnergy;
    float residualEnergy;
    uint32_t maxTapIndex;
    uint32_t echoFilterLength;
    TesterConfig cfg;
};

// Given null a record is allocated (null when the pool refuses); then the
// defaults and a reset for L coefficients.
QualityTester* QualityTesterCreate(QualityTester* tester, uint32_t length);
void QualityTesterDestroy(QualityTester* tester);
void QualityTesterReset(QualityTester* tester, uint32_t length);
void TesterConfig_SetDefaults(QualityTester* tester);
void Tester_SetCoeffs(QualityTester* tester, const TesterConfig* cfg);
// With whiteNoiseTest: adds the block energies of capture and residual.
void QualityTester_AccumulateEnergy(QualityTester* tester, const int16_t* capture,
                                    const int16_t* residual, uint32_t n);
// The shape test on the tester's L coefficients: 1 pass, 0 fail.
int32_t TestCoeffs(QualityTester* tester, const float* coeffs);
// The white-noise test when enabled, and the shape test when enabled.
int32_t TestECQuality(QualityTester* tester, const float* coeffs);
// 10 log10(a / b) > threshold dB.
int32_t CheckEnergy(float a, float b, float threshold);
