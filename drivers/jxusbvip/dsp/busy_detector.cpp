#include "drivers/jxusbvip/dsp/busy_detector.h"

#include <cstring>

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
    // The block in pieces of up to kPiece samples, each filter in a pass of
    // its own (few live values: no spills across the recursions).
    constexpr uint16_t kPiece = 128;
    float band[kPiece];
    float full[kPiece];
    float fullEnergy = det->fullEnergy, bandEnergy = det->bandEnergy;
    float energyRatio = det->energyRatio;
    for (uint16_t start = 0; start < count; start += kPiece) {
        const uint16_t n = count - start < kPiece ? count - start : kPiece;
        const int16_t* in = samples + start;
        {
            // 1. Band-pass, direct form (histories newest first); the newest
            //    output's term comes last, so a sample waits on the previous
            //    one for a single step.
            float* xh = det->bpX;
            float* yh = det->bpY;
            float x1 = xh[0], x2 = xh[1], x3 = xh[2], x4 = xh[3], x5 = xh[4], x6 = xh[5];
            float y1 = yh[0], y2 = yh[1], y3 = yh[2], y4 = yh[3], y5 = yh[4], y6 = yh[5];
            for (uint16_t i = 0; i < n; ++i) {
                const float x = in[i];
                float y = b[0] * x + b[1] * x1 + b[2] * x2 + b[3] * x3 + b[4] * x4 + b[5] * x5 +
                          b[6] * x6;
                y -= a[6] * y6 + a[5] * y5 + a[4] * y4 + a[3] * y3 + a[2] * y2;
                y -= a[1] * y1;
                x6 = x5, x5 = x4, x4 = x3, x3 = x2, x2 = x1, x1 = x;
                y6 = y5, y5 = y4, y4 = y3, y3 = y2, y2 = y1, y1 = y;
                band[i] = y;
            }
            xh[0] = x1, xh[1] = x2, xh[2] = x3, xh[3] = x4, xh[4] = x5, xh[5] = x6;
            yh[0] = y1, yh[1] = y2, yh[2] = y3, yh[3] = y4, yh[4] = y5, yh[5] = y6;
        }
        {
            // 2. DC block: a double zero at DC, a double pole at 0.99.
            float dcX1 = det->dcX1, dcX2 = det->dcX2, dcY1 = det->dcY1, dcY2 = det->dcY2;
            for (uint16_t i = 0; i < n; ++i) {
                const float x = in[i];
                const float z = x - 2.0f * dcX1 + dcX2 + 1.98f * dcY1 - 0.9801f * dcY2;
                dcX2 = dcX1, dcX1 = x, dcY2 = dcY1, dcY1 = z;
                full[i] = z;
            }
            det->dcX1 = dcX1, det->dcX2 = dcX2, det->dcY1 = dcY1, det->dcY2 = dcY2;
        }
        for (uint16_t i = 0; i < n; ++i) {
            const float y = band[i];
            const float z = full[i];

            // 3. Smoothed energies and their ratio (only while the band carries energy).
            fullEnergy = s * fullEnergy + (1.0f - s) * z * z;
            bandEnergy = s * bandEnergy + (1.0f - s) * y * y;
            if (bandEnergy > 0.0f) {
                energyRatio = s * energyRatio + (1.0f - s) * (fullEnergy / bandEnergy);
            }

            // 4.
            det->toneOn = fullEnergy > det->energyThreshold && energyRatio < det->ratioThreshold;

            if (!det->inSilence) {
                // 5. In a tone segment.
                if (det->toneOn) {
                    ++det->segmentLength;
                    if (det->segmentLength >= kBusyDialToneSamples) {
                        det->dialTone = 1;
                        SD_TRACE(0, "Detected a continues dialtone !!!\r\n");
                    } else {
                        det->dialTone = 0;
                    }
                } else {
                    EndSegment(det, det->onMin, det->onMax, det->lastOnLength);
                    det->inSilence = 1;
                }
            } else {
                // 6. In a silence segment.
                if (!det->toneOn) {
                    ++det->segmentLength;
                } else {
                    EndSegment(det, det->offMin, det->offMax, det->lastOffLength);
                    det->inSilence = 0;
                }
            }

            // 7.
            det->busy = det->cadences > det->busyCadences;
        }
    }
    det->fullEnergy = fullEnergy, det->bandEnergy = bandEnergy, det->energyRatio = energyRatio;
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
