// Goertzel DTMF detector: decides for each block of samples (10 ms) whether it
// holds one DTMF digit. A second-order high-pass pre-filter, eight Goertzel
// filters at the DTMF frequencies, an energy gate and dominance tests.
//
// Plain record with procedural entry points; DTMFDetectorEnvelope extends it
// to turn per-block decisions into confirmed keys. Nothing here allocates.
#pragma once

#include <cstdint>

#include "platform/kernel/ntdef.h"

constexpr int kGoerDtmfFrequencies = 8;

// Mean-square block energies that the gate compares against.
constexpr float kGoerDtmfStrictMinEnergy = 250000.0f;
constexpr float kGoerDtmfRelaxedMinEnergy = 8000.0f;
constexpr float kGoerDtmfCallerId2MinEnergy = 50000.0f;

struct GoerDtmfGoertzel {
    float s1;
    float s2;
};

struct GoerDtmfDet {
    float filterIn1;   // pre-filter x[n-1]
    float filterIn2;   // pre-filter x[n-2]
    float filterOut1;  // pre-filter y[n-1]
    float filterOut2;  // pre-filter y[n-2]
    GoerDtmfGoertzel goertzel[kGoerDtmfFrequencies];
    float coef[kGoerDtmfFrequencies];  // 2 cos(2 pi f / rate)
    float blockEnergy;                 // sum of y^2 over the block (its mean once decided)
    ULONG highImpedance;               // 1 strict algorithm, 0 relaxed
    ULONG callerId2Mode;               // 1 while listening for the caller-ID type 2 ack
    ULONG blockLength;                 // N, samples per block
    ULONG sampleCount;                 // samples of the current block so far
    float minEnergy;                   // energy gate
    const float* filterB;              // b0, b1, b2
    const float* filterA;              // a1, a2
};

// The DTMF frequencies (rows 0..3, columns 4..7) and the keypad by row and column.
extern const float g_GoerDtmfFrequencies[kGoerDtmfFrequencies];
extern const char g_GoerDtmfKeypad[4][5];

void GoerDtmfDet_Init(GoerDtmfDet* det, ULONG blockMs, ULONG sampleRate);
void GoerDtmfDet_Reset(GoerDtmfDet* det);
// Runs count samples through; returns the digit of the last block completed
// within this call that detected one, else 0.
char GoerDtmfDet_Process(GoerDtmfDet* det, const int16_t* samples, ULONG count);
void GoerDtmfDet_SetHighImpedanceAlgorithm(GoerDtmfDet* det, ULONG on);
void GoerDtmfDet_SetCallerId2Mode(GoerDtmfDet* det, ULONG on);
void SetDTMFMinEnergy(GoerDtmfDet* det, float threshold);
