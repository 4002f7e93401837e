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
    float* xh = det->bpX;
    float* yh = det->bpY;
    const float s = det->smoothing;
    for (uint16_t i = 0; i < count; ++i) {
        const float x = samples[i];
        // 1. Band-pass; xh[0] and yh[0] hold the newest input and output.
        for (int k = kBusyFilterTaps - 1; k > 0; --k) xh[k] = xh[k - 1];
        xh[0] = x;
        float y = b[0] * xh[0];
        for (int k = 1; k < kBusyFilterTaps; ++k) y += b[k] * xh[k] - a[k] * yh[k - 1];
        for (int k = kBusyFilterTaps - 1; k > 0; --k) yh[k] = yh[k - 1];
        yh[0] = y;

        // 2. DC block: a double zero at DC, a double pole at 0.99.
        const float z = x - 2.0f * det->dcX1 + det->dcX2 + 1.98f * det->dcY1 - 0.9801f * det->dcY2;
        det->dcX2 = det->dcX1;
        det->dcX1 = x;
        det->dcY2 = det->dcY1;
        det->dcY1 = z;

        // 3. Smoothed energies and their ratio (only while the band carries energy).
        det->fullEnergy = s * det->fullEnergy + (1.0f - s) * z * z;
        det->bandEnergy = s * det->bandEnergy + (1.0f - s) * y * y;
        if (det->bandEnergy > 0.0f) {
            det->energyRatio =
                s * det->energyRatio + (1.0f - s) * (det->fullEnergy / det->bandEnergy);
        }

        // 4.
        det->toneOn =
            det->fullEnergy > det->energyThreshold && det->energyRatio < det->ratioThreshold;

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
