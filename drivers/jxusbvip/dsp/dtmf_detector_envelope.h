// DTMF key detector: turns the per-block decisions of the Goertzel detector
// into confirmed keys. A key needs a minimum number of consecutive detecting
// blocks, tolerates one block without detection inside it, and is dropped
// when more than 30 percent of its blocks missed. A key is reported when it
// ends (a block with another digit, or a second block without it).
//
// The same source serves the driver (9600 samples per second, created from
// the driver's pool with SDNew) and the agent's IVR capture (8000 per second).
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/dsp/goer_dtmf_det.h"

class DTMFDetectorEnvelope : public GoerDtmfDet {
  public:
    DTMFDetectorEnvelope(ULONG minDurationMs, ULONG sampleRate);
    ~DTMFDetectorEnvelope();
    DTMFDetectorEnvelope(const DTMFDetectorEnvelope&) = delete;
    DTMFDetectorEnvelope& operator=(const DTMFDetectorEnvelope&) = delete;

    void Reset();
    // Feeds the samples block by block and writes the keys confirmed on the
    // way to digits; returns how many (at most capacity). Processing stops
    // once capacity keys were written.
    ULONG Process(const int16_t* samples, ULONG count, char* digits, ULONG capacity);

    // Share of blocks without detection inside the candidate key, in whole
    // percent: the non-detections before the current run over the key's
    // blocks (detections plus those non-detections); 0 when there are none.
    ULONG NonDetectionPercentage() const;

    char cCurrentDigit;
    ULONG uNumberOfNecessaryConsecutiveDetections;
    ULONG uNumberOfAllowedNonDetections;
    ULONG uMaxNonDetectionsPercentage;
    ULONG uDetections;
    ULONG uConsecutiveNonDetections;
    ULONG uNonDetections;
    // Set while a PIN may be keyed in: the trace lines show 'x' for a digit.
    BOOLEAN bHideDigits;

  private:
    char Traced(char key) const { return bHideDigits && key >= '0' && key <= '9' ? 'x' : key; }
    // Appends the candidate when its share of non-detections is within the limit.
    void JudgeCandidate(char* digits, ULONG& written);
};
