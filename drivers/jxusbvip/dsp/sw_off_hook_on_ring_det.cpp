#include "drivers/jxusbvip/dsp/sw_off_hook_on_ring_det.h"

#include <cmath>
#include <cstdlib>

#include "drivers/jxusbvip/dsp/saturate.h"

namespace {
constexpr float kDefaultSpikeBetaK = 0.7f;
constexpr float kDefaultThresholdBetaK = 0.85f;
constexpr float kDefaultThresholdFactor = 0.87f;
}  // namespace

SwOffHookOnRingDet::SwOffHookOnRingDet(ULONG rate) : sampleRate(rate) {
    SetToDefaults();
}

void SwOffHookOnRingDet::Recompute() {
    if (ringFreq == 0) ringFreq = kSwHookDefaultRingFreq;
    period = static_cast<float>(sampleRate) / static_cast<float>(ringFreq);
    windowSize = 1.5f * period;
}

void SwOffHookOnRingDet::SetToDefaults() {
    spikeBetaK = kDefaultSpikeBetaK;
    thresholdBetaK = kDefaultThresholdBetaK;
    thresholdFactor = kDefaultThresholdFactor;
    ringFreq = kSwHookDefaultRingFreq;
    bEnableSoftRingDetector = 1;
    Recompute();
    Reset();
    SD_TRACE_FLOAT(0, "SwOffHookOnRingDet SetToDefaults() spikeBetaK=%c%d.%06d", spikeBetaK);
    SD_TRACE_FLOAT(0, "SwOffHookOnRingDet SetToDefaults() thresholdBetaK=%c%d.%06d",
                   thresholdBetaK);
    SD_TRACE_FLOAT(0, "SwOffHookOnRingDet SetToDefaults() thresholdFactor=%c%d.%06d",
                   thresholdFactor);
    SD_TRACE(0, "SwOffHookOnRingDet SetToDefaults() ringFreq=%d", static_cast<int>(ringFreq));
    SD_TRACE(0, "SwOffHookOnRingDet SetToDefaults() bEnableSoftRingDetector=%d",
             static_cast<int>(bEnableSoftRingDetector));
}

void SwOffHookOnRingDet::SetThresholdFromRegistry(const SWHookDetectorParams& params) {
    spikeBetaK = params.spikeBetaK;
    thresholdBetaK = params.thresholdBetaK;
    thresholdFactor = params.thresholdFactor;
    ringFreq = params.ringFreq;
    bEnableSoftRingDetector = params.bEnableSoftRingDetector;
    SD_TRACE_FLOAT(0, "SwOffHookOnRingDet SetThresholdFromRegistry() spikeBetaK=%c%d.%06d",
                   spikeBetaK);
    SD_TRACE_FLOAT(0, "SwOffHookOnRingDet SetThresholdFromRegistry() thresholdBetaK=%c%d.%06d",
                   thresholdBetaK);
    SD_TRACE_FLOAT(0, "SwOffHookOnRingDet SetThresholdFromRegistry() thresholdFactor=%c%d.%06d",
                   thresholdFactor);
    SD_TRACE(0, "SwOffHookOnRingDet SetThresholdFromRegistry() ringFreq=%d",
             static_cast<int>(ringFreq));
    SD_TRACE(0, "SwOffHookOnRingDet SetThresholdFromRegistry() bEnableSoftRingDetector=%d",
             static_cast<int>(bEnableSoftRingDetector));
    Recompute();
    Reset();
}

void SwOffHookOnRingDet::Reset() {
    x1 = x2 = y1 = y2 = 0.0f;
    maxSpike = aveSpike = aveThresholdSpike = 0.0f;
    windowSizeCounter = static_cast<int32_t>(windowSize);
    SD_TRACE_FLOAT(0, "SwOffHookOnRingDet:Reset() period = %c%d.%06d\r\n", period);
    SD_TRACE_FLOAT(0, "SwOffHookOnRingDet:Reset() windowSize = %c%d.%06d\r\n", windowSize);
    SD_TRACE(0, "SwOffHookOnRingDet Reset() windowSizeCounter=%d",
             static_cast<int>(windowSizeCounter));
}

ULONG SwOffHookOnRingDet::Process(int16_t* samples, ULONG count) {
    SD_TRACE(6, "SwOffHookOnRingDet Process\tlength=%d", static_cast<int>(count));
    SD_TRACE(6, "SwOffHookOnRingDet Process\twindowSizeCounter=%d",
             static_cast<int>(windowSizeCounter));
    // DC-blocking high-pass: a double zero at DC, a double pole at 0.96.
    for (ULONG i = 0; i < count; ++i) {
        const float x = samples[i];
        const float y = 0.96f * x - 1.92f * x1 + 0.96f * x2 + 1.92f * y1 - 0.9216f * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        samples[i] = SDSaturate16(y);
    }
    ULONG result = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (windowSizeCounter != 0) {
            const float v = static_cast<float>(std::abs(static_cast<int>(samples[i])));
            if (v > maxSpike) {
                maxSpike = v;
                SD_TRACE(6, "SwOffHookOnRingDet newMaxSpike=%d", static_cast<int>(v));
            }
            --windowSizeCounter;
            continue;
        }
        // The window ends on this sample, which is not measured.
        aveSpike = spikeBetaK * aveSpike + (1.0f - spikeBetaK) * maxSpike;
        aveThresholdSpike = thresholdBetaK * aveThresholdSpike + (1.0f - thresholdBetaK) * maxSpike;
        thresholdMargin = thresholdFactor * aveThresholdSpike;
        if (aveSpike < thresholdMargin) {
            SD_TRACE(0, "SwOffHookOnRingDet Soft OffHook Detection !!!");
            SD_TRACE_FLOAT(0, "SwOffHookOnRingDet: aveSpike = %c%d.%06d\r\n", aveSpike);
            SD_TRACE_FLOAT(0, "SwOffHookOnRingDet: aveThresholdSpike = %c%d.%06d\r\n",
                           aveThresholdSpike);
            SD_TRACE_FLOAT(0, "SwOffHookOnRingDet: thresholdMargin = %c%d.%06d\r\n",
                           thresholdMargin);
            result = kOffHook;
        }
        maxSpike = 0.0f;
        windowSizeCounter = static_cast<int32_t>(windowSize);
    }
    return result;
}
