// EnDetector: the energy and idle detector that ends a forwarded or bridged
// call gone silent. Each block's level is measured in dB of full scale and
// compared with a threshold per direction; the captured side counts the
// samples it stays below its threshold, and reports when the idle time-out
// is reached. A loud block on either side clears the count.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/dsp/en_detector_prm.h"

constexpr int32_t kEnDetectorIdleTimeout = 60;              // seconds
constexpr int32_t kEnDetectorLeaveMessageIdleTimeout = 15;  // seconds
constexpr float kEnDetectorCaptureThreshold = -55.0f;       // dB
constexpr float kEnDetectorPlaybackThreshold = -5.0f;       // dB

struct EnDetector {
    int32_t IdleTimeout;              // seconds of silence that end a call
    int32_t LeaveMessageIdleTimeout;  // the same while a message is being left
    float CaptureEnergyThreshold;     // dB
    float PlaybackEnergyThreshold;    // dB
    uint32_t SamplesTimeout;          // the active time-out in samples
    uint32_t m_TimeOfIdle;            // samples of silence counted so far
};

// A detector with the defaults and the normal time-out at rate, or null when
// the pool refuses. Also fills the FFT's sine table.
EnDetector* EnDetector_Create(uint32_t rate);
void EnDetector_Destroy(EnDetector* det);
void EnDetector_SetDefaults(EnDetector* det);
// Takes the settings (the leave-message time-out stays 15 s); the idle count
// runs on. A time-out in samples beyond 32 bits is held at the largest count,
// a negative one at 0.
void EnDetector_SetPrm(EnDetector* det, const CallFwEnDetectorPrm* prm, uint32_t rate);
// Clears the idle count; mode 1 arms the leave-message time-out, any other
// mode the normal one.
void EnDetector_Reset(EnDetector* det, uint32_t rate, uint32_t mode);
// 1 when the block's level lies strictly below thresholdDb (an all-zero block
// is low), 0 otherwise and for an empty block.
int EnDetector_TestEnergy(EnDetector* det, const int16_t* samples, uint32_t count, uint32_t rate,
                          float thresholdDb);
// The captured side: 1 when the idle time-out is reached.
int TestCaptureEnergy(EnDetector* det, const int16_t* samples, uint32_t count, uint32_t rate);
// The played side: sound clears the count, silence adds nothing; 1 when the
// count has already reached the time-out.
int TestPlaybackEnergy(EnDetector* det, const int16_t* samples, uint32_t count, uint32_t rate);
int EnDetector_UpdateIdleTime(EnDetector* det, int low, uint32_t count);
void EnDetector_ClearIdleTime(EnDetector* det);
