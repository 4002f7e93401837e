/*
 * Decides when a call has been silent long enough to end. A block's mean power in decibels is
 * compared with the threshold for its direction, and the low or not-low answer feeds one idle
 * counter, m_TimeOfIdle, measured in samples. Loud blocks in either direction clear the counter,
 * but only capture blocks advance it. The limit, SamplesTimeout, is derived from a timeout in
 * seconds by EnDetector_Reset or EnDetector_SetPrm, so one of them must run after the defaults are
 * set.
 */
#include "drivers/jxusbvip/dsp/en_detector.h"

#include <cmath>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/fft.h"

namespace {

uint32_t TimeoutSamples(uint32_t rate, int32_t seconds) {
    // The 64-bit product cannot wrap: 8000 samples a second for 600000 seconds gives 4800000000,
    // which is then held at UINT32_MAX. A negative timeout becomes 0.
    const int64_t samples = static_cast<int64_t>(rate) * seconds;
    if (samples < 0) return 0;
    if (samples > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(samples);
}

}  // namespace

EnDetector* EnDetector_Create(uint32_t rate) {
    auto* det = static_cast<EnDetector*>(SDAllocMemory(sizeof(EnDetector)));
    if (det == nullptr) return nullptr;
    // Must precede the reset, which reads IdleTimeout to work out the limit.
    EnDetector_SetDefaults(det);
    EnDetector_Reset(det, rate, 0);
    InitSineTable();
    return det;
}

void EnDetector_Destroy(EnDetector* det) {
    SDFreeMemory(det);
}

void EnDetector_SetDefaults(EnDetector* det) {
    det->IdleTimeout = kEnDetectorIdleTimeout;
    det->LeaveMessageIdleTimeout = kEnDetectorLeaveMessageIdleTimeout;
    det->CaptureEnergyThreshold = kEnDetectorCaptureThreshold;
    det->PlaybackEnergyThreshold = kEnDetectorPlaybackThreshold;
    det->SamplesTimeout = 0;
    det->m_TimeOfIdle = 0;
    SD_TRACE(0,
             "ENERGY DETECTOR. EnDetector_SetDefaults. IdleTimeout = %d, LeaveMessageIdleTimeout = "
             "%d\n",
             det->IdleTimeout, det->LeaveMessageIdleTimeout);
}

void EnDetector_SetPrm(EnDetector* det, const CallFwEnDetectorPrm* prm, uint32_t rate) {
    det->IdleTimeout = static_cast<int32_t>(prm->IdleTimeout);
    det->LeaveMessageIdleTimeout = static_cast<int32_t>(prm->LeaveMessageIdleTimeout);
    det->CaptureEnergyThreshold = prm->CaptureEnergyThreshold;
    det->PlaybackEnergyThreshold = prm->PlaybackEnergyThreshold;
    det->LeaveMessageIdleTimeout = kEnDetectorLeaveMessageIdleTimeout;
    // Uses IdleTimeout whatever mode was last reset to, and leaves m_TimeOfIdle running, so
    // silence already counted is held against the new limit.
    det->SamplesTimeout = TimeoutSamples(rate, det->IdleTimeout);
    SD_TRACE_FLOAT(0, "ENERGY DETECTOR. Capture Energy Threshold =  = %c%d.%06d\r\n",
                   det->CaptureEnergyThreshold);
    SD_TRACE_FLOAT(0, "ENERGY DETECTOR. Playback Energy Threshold =  = %c%d.%06d\r\n",
                   det->PlaybackEnergyThreshold);
    SD_TRACE(0, "Idle Timeout Length = %d", det->IdleTimeout);
    SD_TRACE(0, "ENERGY DETECTOR. Idle Timeout in Samples = %d",
             static_cast<int>(det->SamplesTimeout));
}

void EnDetector_Reset(EnDetector* det, uint32_t rate, uint32_t mode) {
    det->m_TimeOfIdle = 0;
    det->SamplesTimeout =
        TimeoutSamples(rate, mode == 1 ? det->LeaveMessageIdleTimeout : det->IdleTimeout);
    SD_TRACE(0, "ENERGY DETECTOR. EnDetector_Reset. SamplesTimeout set to %d\n",
             static_cast<int>(det->SamplesTimeout));
}

int EnDetector_TestEnergy(EnDetector*, const int16_t* samples, uint32_t count, uint32_t,
                          float thresholdDb) {
    // An empty block counts as not low, so through the callers it clears the idle time.
    if (count == 0) return 0;
    float sum = 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        const float x = static_cast<float>(samples[i]) / 32768.0f;
        sum += x * x;
    }
    const float power = sum / static_cast<float>(count);
    // Digital silence is low whatever the threshold, and returning here keeps zero away from the
    // logarithm.
    if (power == 0.0f) return 1;
    // Samples all at 16384 scale to 0.5, giving a power of 0.25 and a level of about -6 dB. A
    // level equal to the threshold is not low.
    const float level = 10.0f * std::log10(power);
    const int low = level < thresholdDb ? 1 : 0;
    SD_TRACE_FLOAT(2, "Threshold = %c%d.%06d\r\n", thresholdDb);
    if (low) {
        SD_TRACE_FLOAT(2, "low energy detected. energy =  = %c%d.%06d\r\n", level);
    } else {
        SD_TRACE_FLOAT(2, "energy is enough  = %c%d.%06d\r\n", level);
    }
    SD_TRACE_FLOAT(2, "Full value =  = %c%d.%06d\r\n", power);
    return low;
}

int TestCaptureEnergy(EnDetector* det, const int16_t* samples, uint32_t count, uint32_t rate) {
    SD_TRACE(2, "TestCaptureEnergy:");
    const int low = EnDetector_TestEnergy(det, samples, count, rate, det->CaptureEnergyThreshold);
    return EnDetector_UpdateIdleTime(det, low, count);
}

int TestPlaybackEnergy(EnDetector* det, const int16_t* samples, uint32_t count, uint32_t rate) {
    SD_TRACE(2, "TestPlaybackEnergy:");
    const int low = EnDetector_TestEnergy(det, samples, count, rate, det->PlaybackEnergyThreshold);
    // Passing 0 keeps playback silence from adding time, so a span tested in both directions is
    // counted once. The call can still return 1 if capture has already reached the limit.
    return EnDetector_UpdateIdleTime(det, low, 0);
}

int EnDetector_UpdateIdleTime(EnDetector* det, int low, uint32_t count) {
    if (!low) {
        det->m_TimeOfIdle = 0;
        return 0;
    }
    // Adding at most the room left makes the counter stop at UINT32_MAX instead of wrapping to a
    // small value and losing the timeout.
    const uint32_t room = UINT32_MAX - det->m_TimeOfIdle;
    det->m_TimeOfIdle += count < room ? count : room;
    // With a limit of 16000 and low capture blocks of 160, the 100th block returns 1, and so does
    // each low block after it until the counter is cleared. A limit of 0 is met by the first low
    // block.
    if (det->m_TimeOfIdle >= det->SamplesTimeout) {
        SD_TRACE(2, "silence timeout achieved. Call should end m_TimeOfIdle = %d. timeout = %d",
                 static_cast<int>(det->m_TimeOfIdle), static_cast<int>(det->SamplesTimeout));
        return 1;
    }
    return 0;
}

// Restarts the silence count but keeps SamplesTimeout, unlike EnDetector_Reset.
void EnDetector_ClearIdleTime(EnDetector* det) {
    det->m_TimeOfIdle = 0;
}
