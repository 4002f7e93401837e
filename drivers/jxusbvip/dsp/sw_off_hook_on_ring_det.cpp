#include "drivers/jxusbvip/dsp/sw_off_hook_on_ring_det.h"

#include <cmath>
#include <cstdlib>

namespace {
constexpr float kDefaultSpikeBetaK = 0.7f;
constexpr float kDefaultThresholdBetaK = 0.85f;
constexpr float kDefaultThresholdFactor = 0.87f;

// The filter's output cut toward zero to 16 bits, saturating at +-32767.
inline int16_t Cut16(double value) {
    return static_cast<int16_t>(value > 32767.0 ? 32767.0 : value < -32767.0 ? -32767.0 : value);
}

// The largest magnitude of n samples of at most +-32767 (eight at a time
// where it can, for the compiler's vector passes).
inline int Peak(const int16_t* s, ULONG n) {
    int16_t lanes[8] = {};
    ULONG i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) {
            const int16_t v = s[i + k] < 0 ? static_cast<int16_t>(-s[i + k]) : s[i + k];
            lanes[k] = v > lanes[k] ? v : lanes[k];
        }
    }
    int peak = 0;
    for (int k = 0; k < 8; ++k) peak = lanes[k] > peak ? lanes[k] : peak;
    for (; i < n; ++i) {
        const int v = std::abs(static_cast<int>(s[i]));
        peak = v > peak ? v : peak;
    }
    return peak;
}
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
    x1 = x2 = y1 = y2 = 0.0;
    maxSpike = aveSpike = aveThresholdSpike = 0.0f;
    windowSizeCounter = static_cast<int32_t>(windowSize);
    SD_TRACE_FLOAT(0, "SwOffHookOnRingDet:Reset() period = %c%d.%06d\r\n", period);
    SD_TRACE_FLOAT(0, "SwOffHookOnRingDet:Reset() windowSize = %c%d.%06d\r\n", windowSize);
    SD_TRACE(0, "SwOffHookOnRingDet Reset() windowSizeCounter=%d",
             static_cast<int>(windowSizeCounter));
}

void SwOffHookOnRingDet::Filter(int16_t* samples, ULONG count) {
    // DC-blocking high-pass: a double zero at DC, a double pole at 0.96:
    //   y[n] = f[n] + a1 y[n-1] + a2 y[n-2],  f[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2].
    // In double precision (as exact as the coefficients), in three passes
    // over pieces of the block: the zeros (f, independent per sample), the
    // poles, four outputs a step from y[n-1] and y[n-2] so that the chain of
    // dependent operations is a quarter as long, and the cut to 16 bits
    // (toward zero, saturating at +-32767).
    constexpr double b0 = 0.96, b1 = -1.92, b2 = 0.96;
    constexpr double a1 = 1.92, a2 = -0.9216;
    // y[n+k] = g_k + p_k y[n-1] + q_k y[n-2], g_k the response to f[n..n+k] alone.
    constexpr double p1 = a1 * a1 + a2, q1 = a1 * a2;
    constexpr double p2 = a1 * p1 + a2 * a1, q2 = a1 * q1 + a2 * a2;
    constexpr double p3 = a1 * p2 + a2 * p1, q3 = a1 * q2 + a2 * q1;
    constexpr ULONG kPiece = 96;
    double x[kPiece + 2];  // x[n-2], x[n-1], then the piece
    double f[kPiece];
    double y[kPiece];
    while (count > 0) {
        const ULONG n = count < kPiece ? count : kPiece;
        x[0] = x2;
        x[1] = x1;
        if (n == kPiece) {
            // Whole pieces with fixed counts, so that the compiler's vector
            // passes take the two independent loops.
            for (ULONG i = 0; i < kPiece; ++i) x[i + 2] = samples[i];
            for (ULONG i = 0; i < kPiece; ++i) f[i] = b0 * x[i + 2] + b1 * x[i + 1] + b2 * x[i];
        } else {
            for (ULONG i = 0; i < n; ++i) x[i + 2] = samples[i];
            for (ULONG i = 0; i < n; ++i) f[i] = b0 * x[i + 2] + b1 * x[i + 1] + b2 * x[i];
        }
        double ya = y1, yb = y2;  // y[n-1], y[n-2]
        ULONG i = 0;
        for (; i + 4 <= n; i += 4) {
            // The piece's own response (from zero state) off the chain ...
            const double g0 = f[i];
            const double g1 = f[i + 1] + a1 * g0;
            const double g2 = f[i + 2] + a1 * g1 + a2 * g0;
            const double g3 = f[i + 3] + a1 * g2 + a2 * g1;
            // ... and the state's, four outputs at once.
            y[i] = (g0 + a2 * yb) + a1 * ya;
            y[i + 1] = (g1 + q1 * yb) + p1 * ya;
            y[i + 2] = (g2 + q2 * yb) + p2 * ya;
            y[i + 3] = (g3 + q3 * yb) + p3 * ya;
            yb = y[i + 2];
            ya = y[i + 3];
        }
        for (; i < n; ++i) {
            y[i] = (f[i] + a2 * yb) + a1 * ya;
            yb = ya;
            ya = y[i];
        }
        x2 = x[n];
        x1 = x[n + 1];
        y1 = ya;
        y2 = yb;
        if (n == kPiece) {
            for (ULONG k = 0; k < kPiece; ++k) samples[k] = Cut16(y[k]);
        } else {
            for (ULONG k = 0; k < n; ++k) samples[k] = Cut16(y[k]);
        }
        samples += n;
        count -= n;
    }
}

ULONG SwOffHookOnRingDet::Process(int16_t* samples, ULONG count) {
    SD_TRACE(6, "SwOffHookOnRingDet Process\tlength=%d", static_cast<int>(count));
    SD_TRACE(6, "SwOffHookOnRingDet Process\twindowSizeCounter=%d",
             static_cast<int>(windowSizeCounter));
    Filter(samples, count);
    ULONG result = 0;
    ULONG i = 0;
    while (i < count) {
        if (windowSizeCounter != 0) {
            // The rest of the window, or of the block: its largest magnitude.
            ULONG n = count - i;
            if (windowSizeCounter > 0 && static_cast<ULONG>(windowSizeCounter) < n)
                n = static_cast<ULONG>(windowSizeCounter);
            if (g_DspTraceLevel >= 6) {
                for (ULONG k = i; k < i + n; ++k) {
                    const float v = static_cast<float>(std::abs(static_cast<int>(samples[k])));
                    if (v > maxSpike) {
                        maxSpike = v;
                        SD_TRACE(6, "SwOffHookOnRingDet newMaxSpike=%d", static_cast<int>(v));
                    }
                }
            } else {
                const int peak = Peak(samples + i, n);
                if (static_cast<float>(peak) > maxSpike) maxSpike = static_cast<float>(peak);
            }
            windowSizeCounter -= static_cast<int32_t>(n);
            i += n;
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
        ++i;
    }
    return result;
}
