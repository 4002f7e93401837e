// Off hook while the telephone rings, recognised from the captured samples:
// the ring voltage puts large peaks at the ring frequency into the capture,
// and they collapse when the handset is lifted. The detector takes the
// largest absolute sample of windows of one and a half ring periods, follows
// the window peaks with a fast and a slow average, and reports off hook when
// the fast average falls below a fraction of the slow one.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/sw_hook_detector_params.h"

class SwOffHookOnRingDet : public SDPoolObject {
  public:
    static constexpr ULONG kOffHook = 2;

    explicit SwOffHookOnRingDet(ULONG sampleRate);

    void SetToDefaults();
    void SetThresholdFromRegistry(const SWHookDetectorParams& params);
    void Reset();
    // Filters the block in place (DC blocking) and measures it; kOffHook
    // when off hook was recognised in this block, else 0.
    ULONG Process(int16_t* samples, ULONG count);

    float period;
    float windowSize;
    float spikeBetaK;
    float thresholdBetaK;
    float thresholdFactor;
    float maxSpike;
    float aveSpike;
    float aveThresholdSpike;
    float thresholdMargin;
    int32_t windowSizeCounter;
    ULONG ringFreq;
    ULONG sampleRate;
    ULONG bEnableSoftRingDetector;
    double x1, x2, y1, y2;  // the input filter's state

  private:
    void Recompute();
    // The input filter, in place.
    void Filter(int16_t* samples, ULONG count);
};
