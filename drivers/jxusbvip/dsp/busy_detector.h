// BusyDetector: listens to the PSTN line at 9600 samples per second for
// call-progress tones. A 6th-order band-pass (about 340-690 Hz) and a
// DC-blocking filter feed two smoothed energies; a tone is present while the
// whole signal is loud enough and at least two thirds of it lie in the band.
// Regular on and off segments are counted: more than busyCadences of them in
// a row is busy (or congestion); one tone lasting 6 s is a dial tone.
#pragma once

#include <cstdint>

constexpr uint16_t kBusyFilterTaps = 7;
constexpr float kBusyEnergyThreshold = 42000.0f;
constexpr float kBusyWeakLineEnergyThreshold = 7000.0f;
constexpr uint32_t kBusyDialToneSamples = 57600;  // 6 s

struct BusyDetector {
    uint16_t filterTaps;
    const float* bpB;  // band-pass numerator b0..b6
    const float* bpA;  // band-pass denominator, a0 (1) then a1..a6
    float* bpX;        // input history, newest first (owned)
    float* bpY;        // output history, newest first (owned)
    uint16_t lastOnLength;
    uint16_t lastOffLength;
    int32_t inSilence;
    float fullEnergy;
    float bandEnergy;
    float energyRatio;
    float smoothing;
    float energyThreshold;
    float ratioThreshold;
    uint32_t segmentLength;
    uint16_t cadences;
    uint16_t busyCadences;
    uint16_t toneOn;
    uint16_t lengthTolerance;
    uint32_t onMin, onMax;
    uint32_t offMin, offMax;
    uint16_t busy;
    uint16_t dialTone;
    float dcX1, dcX2, dcY1, dcY2;
};

// A reset detector, or null when the pool refuses.
BusyDetector* CreateBusyDetector();
void SetBusyDetectorParameters(BusyDetector* det);
void ResetBusyDetector(BusyDetector* det);
void ProcessBusyDetector(BusyDetector* det, const int16_t* samples, uint16_t count);
uint16_t getBusyDetectorBusyState(const BusyDetector* det);
uint16_t getBusyDetectorDialToneState(const BusyDetector* det);
// mode 1: the weak-line threshold (7000), else 42000.
void setBusyDetectorEnergyThresh(BusyDetector* det, uint32_t mode);
void DestroyBusyDetector(BusyDetector* det);
