// SWHookDetectorParams: the settings of the off-hook-during-ring detector
// (Config\SoftOffHook) as the settings loader builds it and hands it to the
// state machine. The three factors are floats stored as 4-byte values and
// taken bit for bit.
#pragma once

#include <cstddef>

#include "platform/kernel/ntdef.h"

constexpr ULONG kSwHookDefaultRingFreq = 25;  // Hz, taken for a ringFreq of 0

struct SWHookDetectorParams {
    float spikeBetaK;
    float thresholdBetaK;
    float thresholdFactor;
    ULONG ringFreq;  // Config\General RingGenFreq; 0 = the default
    ULONG bEnableSoftRingDetector;
};
static_assert(sizeof(SWHookDetectorParams) == 20, "five 32-bit values");
static_assert(offsetof(SWHookDetectorParams, ringFreq) == 12);
