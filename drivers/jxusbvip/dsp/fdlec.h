// The line echo canceller. What the adapter plays towards the PSTN line (the
// far end) comes back, delayed and filtered by the line's hybrid, inside what
// it captures from the line (the near end). The canceller keeps a history of
// the far-end samples, estimates the echo with an adaptive FIR filter of L
// taps behind a bulk delay, and subtracts the estimate from each captured
// sample. Each cancelling period starts with training (optionally driving
// white noise into the line, then fast, slow and quality-checked adaptation)
// and then tracks the echo path; its voice-activity detector stops adaptation
// during double talk and silence, its quality tester judges the trained
// filter. Samples are 16-bit at 9600 per second; every trace line starts with
// "LEC: ".
//
// History ring: history is a linear array of H = L + delay + 500 floats read
// as a sliding window, so that every window of L is contiguous. The far end
// writes at writeIndex; on reaching H the last L - 1 entries are copied to the
// start and writing goes on at L - 1. The window for a captured sample starts
// at readIndex, which advances by one per sample and returns to 0 after the
// window at H - L. A reset puts writeIndex at delay + L / 2 + 20, so tap k
// weighs the far-end sample played delay + L / 2 + 20 - k samples before the
// captured one.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/dsp/quality_tester.h"
#include "drivers/jxusbvip/dsp/vad.h"
#include "drivers/jxusbvip/dsp/white_noise.h"

// Configuration (44 bytes), defaults of FDLEC_EchoCfg_Reset in the comments.
struct EchoCfg {
    uint32_t enable;                // 1: the state machine starts the canceller
    uint32_t whiteNoiseTrain;       // 0: drive white noise into the line during training
    uint32_t length;                // 96 taps, rounded down to a multiple of 4
    uint32_t delay;                 // 1070: bulk delay of the echo path in samples
    uint32_t fastEchoBetaDuration;  // 9600 samples of fast training
    uint32_t slowEchoBetaDuration;  // 0 samples of slow training (0 = none)
    float fastEchoBeta;             // 0.2
    float fastEchoBetaDecay;        // 0.9999 per sample
    float slowEchoBeta;             // 2.2e-10
    float slowEchoBetaDecay;        // 0.9991 per sample
    float trackEchoBeta;            // 2e-11
};
static_assert(sizeof(EchoCfg) == 44, "eleven 32-bit values");

// The settings record of the canceller: its configuration, then its
// detector's (60 bytes).
struct ECParams {
    EchoCfg echo;
    VadParams vad;
};
static_assert(sizeof(ECParams) == 60, "fifteen 32-bit values");

enum EchoState : int32_t {
    EC_BYPASS = 0,
    EC_FILTER_ONLY = 1,
    EC_AHD_TRAINING = 2,
    EC_COUNT_DELAY = 3,
    EC_FAST_TRAINING = 4,
    EC_SLOW_TRAINING = 5,
    EC_FAST_TRAINING_SUPPRESS = 8,
    EC_FD_STEADY_TRACK = 9,
    EC_FD_TRACK = 10,
    EC_SLOW_TRAINING_QUALITY = 11,
};

constexpr uint32_t kFdlecDefaultLength = 96;
constexpr uint32_t kFdlecDefaultDelay = 1070;
constexpr uint32_t kFdlecHistoryMargin = 500;  // H - L - delay
constexpr uint32_t kFdlecMaxLength = 1024;     // taps a configuration may ask for
constexpr uint32_t kFdlecMaxDelay = 9600;      // samples of bulk delay it may ask for

struct FDLEC {
    EchoCfg cfg;
    int32_t trainingPhase;  // white-noise training: 0 off, 2 armed, 1 playing noise
    uint32_t trainingLength;
    uint32_t trainingCount;
    WhiteNoiseGen noiseGen;
    int32_t state;  // EchoState
    uint32_t stateLength;
    uint32_t stateCounter;
    int32_t adapting;
    uint32_t echoFilterLength;  // L
    uint32_t historyLength;     // H
    float* echoCoeff;           // L
    float* history;             // H
    uint32_t readIndex;
    uint32_t writeIndex;
    float beta;
    float betaDecay;
    uint32_t echoDelay;
    Vad* vad;
    QualityTester* tester;
    float dcState[4];    // x[n-1], x[n-2], y[n-1], y[n-2] of the input DC filter
    float* savedCoeffs;  // L
};

// Null when the record or a buffer cannot be had (traced).
FDLEC* FDLEC_Create();
void FDLEC_Destroy(FDLEC* ec);
void FDLEC_EchoCfg_Reset(FDLEC* ec);
// Takes a new configuration. A fast-training duration or step of 0 and a
// negative or non-finite step keep their current value; a length below 4 or
// above kFdlecMaxLength or a delay above kFdlecMaxDelay refuses the whole
// configuration (traced). The buffers for the new geometry are allocated
// before the old ones are released: when that fails, the old configuration
// and buffers stay (traced). A new geometry resets the ring positions.
void FDLEC_SetEchoCfg(FDLEC* ec, const EchoCfg* cfg);
void FDLEC_Reset(FDLEC* ec);
void FDLEC_SetState(FDLEC* ec, int32_t state);
int32_t FDLEC_GetState(const FDLEC* ec);
// Appends a block played to the line; during white-noise training the block
// is replaced (silence, then noise).
void FDLEC_ProcessFarEnd(FDLEC* ec, int16_t* farEnd, uint32_t n);
// Removes the DC of capture in place and writes the echo-free block to
// output. False only when the quality test at the end of a training fails.
// A filter that has diverged (a coefficient infinite or NaN) passes the block
// on as captured and starts a new cancelling period: reset, then training
// (traced).
bool FDLEC_PROCESS(FDLEC* ec, int16_t* capture, int16_t* output, uint32_t n);
// Moves the write position by the change of delay (within the ring).
void FDLEC_UpdateEchoDelay(FDLEC* ec, uint32_t delay);
const float* FDLEC_GetCoeffs(const FDLEC* ec, uint32_t* length);
void FDLEC_PrintCoeffs(const FDLEC* ec);
void FDLEC_SetCoeffsToSave(FDLEC* ec);
void FDLEC_GetCoeffsFromSaved(FDLEC* ec);
int32_t FDLEC_TestCoeffs(FDLEC* ec);
uint32_t FDLEC_GetNumOfMaxRetrains(const FDLEC* ec);
uint32_t FDLEC_GetMSecBetweenRetrains(const FDLEC* ec);
