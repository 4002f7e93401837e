#include "drivers/jxusbvip/dsp/busy_detector.h"

#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "drivers/jxusbvip/base/osdep.h"

namespace {

// 6th-order IIR band-pass for 9600 Hz, passband about 340-690 Hz.
const float kBandPassB[kBusyFilterTaps] = {0.034336310f,    -0.12697715f, 0.15127936f,
                                           -9.9114508e-17f, -0.15127936f, 0.12697715f,
                                           -0.034336310f};
const float kBandPassA[kBusyFilterTaps] = {1.0f,       -5.4277210f, 12.570403f, -15.883114f,
                                           11.544255f, -4.5773201f, 0.77436936f};

// Ends the current segment against its range and, with a previous segment of
// the same kind, about that one's length: an accepted segment is counted and
// becomes the reference, any other restarts the count and clears it.
void EndSegment(BusyDetector* det, uint32_t min, uint32_t max, uint16_t& last) {
    const uint32_t length = det->segmentLength;
    bool accepted = length >= min && length < max;
    if (accepted && last != 0) {
        const uint32_t diff = length > last ? length - last : last - length;
        accepted = diff <= det->lengthTolerance;
    }
    if (accepted) {
        if (det->cadences < UINT16_MAX) ++det->cadences;
        last = static_cast<uint16_t>(length);
    } else {
        det->cadences = 0;
        last = 0;
    }
    det->segmentLength = 0;
}

}  // namespace

BusyDetector* CreateBusyDetector() {
    auto* det = static_cast<BusyDetector*>(SDAllocMemory(sizeof(BusyDetector)));
    if (det == nullptr) return nullptr;
    std::memset(det, 0, sizeof(*det));
    SetBusyDetectorParameters(det);
    det->bpX = static_cast<float*>(SDAllocMemory(kBusyFilterTaps * sizeof(float)));
    det->bpY = static_cast<float*>(SDAllocMemory(kBusyFilterTaps * sizeof(float)));
    if (det->bpX == nullptr || det->bpY == nullptr) {
        DestroyBusyDetector(det);
        return nullptr;
    }
    ResetBusyDetector(det);
    SD_TRACE(0, "Create Busy Detector parameters\r\n");
    return det;
}

void SetBusyDetectorParameters(BusyDetector* det) {
    det->filterTaps = kBusyFilterTaps;
    det->bpB = kBandPassB;
    det->bpA = kBandPassA;
    det->smoothing = 0.995f;
    det->energyThreshold = kBusyEnergyThreshold;
    det->ratioThreshold = 1.5f;
    det->busyCadences = 6;
    det->lengthTolerance = 500;
    det->onMin = 960;
    det->onMax = 7680;
    det->offMin = 1440;
    det->offMax = 10000;
    SD_TRACE(0, "Set Busy Detector parameters\r\n");
}

void ResetBusyDetector(BusyDetector* det) {
    det->fullEnergy = det->bandEnergy = det->energyRatio = 0.0f;
    if (det->bpX) std::memset(det->bpX, 0, kBusyFilterTaps * sizeof(float));
    if (det->bpY) std::memset(det->bpY, 0, kBusyFilterTaps * sizeof(float));
    det->dcX1 = det->dcX2 = det->dcY1 = det->dcY2 = 0.0f;
    det->segmentLength = 0;
    det->cadences = 0;
    det->toneOn = 0;
    det->lastOnLength = det->lastOffLength = 0;
    det->busy = det->dialTone = 0;
    det->inSilence = 1;
    SD_TRACE(0, "Reset Busy Detector\r\n");
}

void ProcessBusyDetector(BusyDetector* det, const int16_t* samples, uint16_t count) {
    const float* b = det->bpB;
    const float* a = det->bpA;
    const float s = det->smoothing;
    const float energyThreshold = det->energyThreshold;
    const float ratioThreshold = det->ratioThreshold;
    // The block in pieces of up to kPiece samples. The terms that read the
    // input alone are made first for the whole piece, several samples at a
    // time; then one pass runs the two recursions, the energies and the
    // segments, so that the three per-sample chains overlap.
    constexpr uint16_t kPiece = 128;
    constexpr int kOlder = kBusyFilterTaps - 1;
    float xs[kOlder + kPiece];  // the six previous inputs (oldest first), then the piece
    float bandInput[kPiece];    // the band-pass's input terms: b0 x + b1 x1 + ... + b6 x6
    float fullInput[kPiece];    // the DC block's input terms: x - 2 x1 + x2
    float* xh = det->bpX;
    float* yh = det->bpY;
    float y1 = yh[0], y2 = yh[1], y3 = yh[2], y4 = yh[3], y5 = yh[4], y6 = yh[5];
    float dcY1 = det->dcY1, dcY2 = det->dcY2;
    float fullEnergy = det->fullEnergy, bandEnergy = det->bandEnergy;
    float energyRatio = det->energyRatio;
    uint32_t segmentLength = det->segmentLength;
    uint16_t toneOn = det->toneOn;
    int32_t inSilence = det->inSilence;
    uint16_t dialTone = det->dialTone;
    // Both filters read the same inputs: the DC block's two previous ones are
    // the band-pass's newest two.
    for (int k = 0; k < kOlder; ++k) xs[k] = xh[kOlder - 1 - k];
    for (uint16_t start = 0; start < count; start += kPiece) {
        const uint16_t n = count - start < kPiece ? count - start : kPiece;
        const int16_t* in = samples + start;
        for (uint16_t i = 0; i < n; ++i) xs[kOlder + i] = in[i];
        const float* x = xs + kOlder;  // x[i - k] is the input k samples before i
        uint16_t i = 0;
#if defined(__SSE2__)
        // Four samples side by side, each summed in the order of the plain form.
        __m128 bk[kBusyFilterTaps];
        for (int k = 0; k < kBusyFilterTaps; ++k) bk[k] = _mm_set1_ps(b[k]);
        const __m128 two = _mm_set1_ps(2.0f);
        for (; i + 4 <= n; i += 4) {
            __m128 v = _mm_mul_ps(bk[0], _mm_loadu_ps(x + i));
            for (int k = 1; k < kBusyFilterTaps; ++k) {
                v = _mm_add_ps(v, _mm_mul_ps(bk[k], _mm_loadu_ps(x + i - k)));
            }
            _mm_storeu_ps(bandInput + i, v);
            const __m128 w =
                _mm_sub_ps(_mm_loadu_ps(x + i), _mm_mul_ps(two, _mm_loadu_ps(x + i - 1)));
            _mm_storeu_ps(fullInput + i, _mm_add_ps(w, _mm_loadu_ps(x + i - 2)));
        }
#endif
        for (; i < n; ++i) {
            bandInput[i] = b[0] * x[i] + b[1] * x[i - 1] + b[2] * x[i - 2] + b[3] * x[i - 3] +
                           b[4] * x[i - 4] + b[5] * x[i - 5] + b[6] * x[i - 6];
            fullInput[i] = x[i] - 2.0f * x[i - 1] + x[i - 2];
        }
        for (i = 0; i < n; ++i) {
            // 1. Band-pass, direct form; the newest output's term comes last,
            //    so a sample waits on the previous one for a single step.
            float y = bandInput[i];
            y -= a[6] * y6 + a[5] * y5 + a[4] * y4 + a[3] * y3 + a[2] * y2;
            y -= a[1] * y1;
            y6 = y5, y5 = y4, y4 = y3, y3 = y2, y2 = y1, y1 = y;

            // 2. DC block: a double zero at DC, a double pole at 0.99.
            const float z = fullInput[i] + 1.98f * dcY1 - 0.9801f * dcY2;
            dcY2 = dcY1, dcY1 = z;

            // 3. Smoothed energies and their ratio (only while the band carries energy).
            fullEnergy = s * fullEnergy + (1.0f - s) * z * z;
            bandEnergy = s * bandEnergy + (1.0f - s) * y * y;
            if (bandEnergy > 0.0f) {
                energyRatio = s * energyRatio + (1.0f - s) * (fullEnergy / bandEnergy);
            }

            // 4.
            toneOn = fullEnergy > energyThreshold && energyRatio < ratioThreshold;

            if (!inSilence) {
                // 5. In a tone segment.
                if (toneOn) {
                    ++segmentLength;
                    if (segmentLength >= kBusyDialToneSamples) {
                        dialTone = 1;
                        SD_TRACE(0, "Detected a continues dialtone !!!\r\n");
                    } else {
                        dialTone = 0;
                    }
                } else {
                    det->segmentLength = segmentLength;
                    EndSegment(det, det->onMin, det->onMax, det->lastOnLength);
                    segmentLength = 0;
                    inSilence = 1;
                }
            } else {
                // 6. In a silence segment.
                if (!toneOn) {
                    ++segmentLength;
                } else {
                    det->segmentLength = segmentLength;
                    EndSegment(det, det->offMin, det->offMax, det->lastOffLength);
                    segmentLength = 0;
                    inSilence = 0;
                }
            }
        }
        // The six newest inputs stay in front for the next piece.
        for (int k = 0; k < kOlder; ++k) xs[k] = xs[n + k];
    }
    for (int k = 0; k < kOlder; ++k) xh[k] = xs[kOlder - 1 - k];
    det->dcX1 = xs[kOlder - 1], det->dcX2 = xs[kOlder - 2];
    yh[0] = y1, yh[1] = y2, yh[2] = y3, yh[3] = y4, yh[4] = y5, yh[5] = y6;
    det->dcY1 = dcY1, det->dcY2 = dcY2;
    det->fullEnergy = fullEnergy, det->bandEnergy = bandEnergy, det->energyRatio = energyRatio;
    det->segmentLength = segmentLength;
    det->toneOn = toneOn;
    det->inSilence = inSilence;
    det->dialTone = dialTone;
    // 7. (the count changes only where a segment ends)
    if (count != 0) det->busy = det->cadences > det->busyCadences;
}

uint16_t getBusyDetectorBusyState(const BusyDetector* det) {
    return det->busy;
}

uint16_t getBusyDetectorDialToneState(const BusyDetector* det) {
    return det->dialTone;
}

void setBusyDetectorEnergyThresh(BusyDetector* det, uint32_t mode) {
    det->energyThreshold = mode == 1 ? kBusyWeakLineEnergyThreshold : kBusyEnergyThreshold;
}

void DestroyBusyDetector(BusyDetector* det) {
    if (det == nullptr) return;
    SDFreeMemory(det->bpX);
    SDFreeMemory(det->bpY);
    SDFreeMemory(det);
}
