// Voice-activity detector of the line echo canceller: decides whether the
// canceller's filter may adapt, that is while the far end (what is played to
// the line) carries enough energy and the near end (what is captured) is not
// louder than the far end's echo could be (no double talk). A per-sample form
// serves the fast training with echo suppression and steady-state tracking, a
// per-block form with sliding maxima serves full-duplex tracking.
#pragma once

#include <cstdint>

constexpr uint32_t kVadCapacity = 300;  // history plus block, each direction
constexpr float kVadDefaultDoubleTalkThreshold = 0.25f;
constexpr float kVadDefaultEnergyThreshold = 250000.0f;
constexpr uint32_t kVadDefaultHistoryLength = 16;
// Samples for which double talk holds adaptation off (about 30 ms).
constexpr uint16_t kVadHoldSamples = 288;

// Settings (16 bytes).
struct VadParams {
    float doubleTalkThreshold;
    float energyThreshold;
    uint32_t txHistoryLength;
    uint32_t rxHistoryLength;
};
static_assert(sizeof(VadParams) == 16, "four 32-bit values");

struct Vad {
    float farAbs[kVadCapacity];   // |far|: txHistoryLength kept, then the block
    float nearAbs[kVadCapacity];  // |near|: rxHistoryLength kept, then the block
    float doubleTalkThreshold;
    float energyThreshold;
    uint32_t txHistoryLength;
    uint32_t rxHistoryLength;
    float farEnergy;  // smoothed mean square of the far-end window
    // The sum of squares of the last window Vad_Process saw, for the
    // canceller's step on the same window.
    float windowSumSquares;
    uint16_t hold;  // 1 while double talk holds adaptation off
    uint16_t holdCount;
};

// Given null a record is allocated (null when the pool refuses).
Vad* Vad_Create();
void Vad_Destroy(Vad* vad);
// The defaults, then Vad_clear.
void Vad_reset(Vad* vad);
void Vad_clear(Vad* vad);
// Copies the four values; a zero or non-finite double-talk threshold, a
// non-finite energy threshold and a history length of 0 or one that leaves
// no room for a block of 96 keep the current value (traced).
void Vad_UpdateParams(Vad* vad, const VadParams* params);
// far: the canceller's filter window (n floats); 1 = adapt.
int32_t Vad_Process(Vad* vad, const float* far, int16_t nearSample, uint32_t n);
// Vad_Process for a window whose sum of squares and peak are known.
int32_t Vad_Decide(Vad* vad, float sumSquares, float peak, int16_t nearSample, uint32_t n);
// far and near: one block of n each; 1 = adapt for the whole block. A block
// longer than the arrays hold beside the histories does not adapt.
int32_t Vad_ProcessBlock(Vad* vad, const float* far, const int16_t* nearBlock, uint32_t n);
