/*
 * Collects the decisions of the Goertzel detector, one per 10 ms block, into keys. Process cuts
 * the input at block ends and keeps one candidate with its counts of detecting and missing blocks.
 * When another digit or a second miss in a row ends the candidate, JudgeCandidate writes or drops
 * it according to NonDetectionPercentage. All state lives in the object, so a key may stretch over
 * several calls.
 */
#include "drivers/jxusbvip/dsp/dtmf_detector_envelope.h"

#include "drivers/jxusbvip/base/osdep.h"

namespace {
constexpr ULONG kBlockMs = 10;
constexpr ULONG kAllowedNonDetections = 1;
constexpr ULONG kMaxNonDetectionsPercentage = 30;
}  // namespace

// The minimum duration is rounded down to whole blocks but is at least one: 40 ms needs 4 blocks,
// 25 ms needs 2 and 5 ms needs 1.
DTMFDetectorEnvelope::DTMFDetectorEnvelope(ULONG minDurationMs, ULONG sampleRate)
    : GoerDtmfDet{},
      cCurrentDigit(0),
      uNumberOfNecessaryConsecutiveDetections(
          minDurationMs / kBlockMs > 0 ? minDurationMs / kBlockMs : 1),
      uNumberOfAllowedNonDetections(kAllowedNonDetections),
      uMaxNonDetectionsPercentage(kMaxNonDetectionsPercentage),
      uDetections(0),
      uConsecutiveNonDetections(0),
      uNonDetections(0),
      bHideDigits(FALSE) {
    GoerDtmfDet_Init(this, kBlockMs, sampleRate);
}

DTMFDetectorEnvelope::~DTMFDetectorEnvelope() = default;

// Forgets the candidate and restarts the Goertzel detector; the thresholds and bHideDigits are
// kept.
void DTMFDetectorEnvelope::Reset() {
    GoerDtmfDet_Reset(this);
    cCurrentDigit = 0;
    uDetections = 0;
    uConsecutiveNonDetections = 0;
    uNonDetections = 0;
}

ULONG DTMFDetectorEnvelope::NonDetectionPercentage() const {
    // A run left over from an earlier candidate can exceed the count of this
    // one: no non-detections inside then, rather than a wrapped difference.
    const ULONG inside =
        uNonDetections > uConsecutiveNonDetections ? uNonDetections - uConsecutiveNonDetections : 0;
    // In 64 bits, so that neither this sum nor the product with 100 can overflow. With 7
    // detections, 4 misses and a current run of 1, 3 misses lie inside 10 blocks: 30 percent.
    const uint64_t blocks = static_cast<uint64_t>(uDetections) + inside;
    if (blocks == 0) return 0;
    return static_cast<ULONG>(static_cast<uint64_t>(inside) * 100 / blocks);
}

void DTMFDetectorEnvelope::JudgeCandidate(char* digits, ULONG& written) {
    const ULONG percentage = NonDetectionPercentage();
    // Exactly 30 percent still passes. The write has no bounds check of its own: Process enters
    // each pass with room for one key, and a pass judges at most one candidate.
    if (percentage <= uMaxNonDetectionsPercentage) {
        digits[written++] = cCurrentDigit;
        SD_TRACE(0, "Full DTMF detected: %c, based on %d blocks\n", Traced(cCurrentDigit),
                 static_cast<int>(uDetections));
    } else {
        SD_TRACE(0,
                 "Percantage of non-detections is too high (%d > %d). DTMF %c will be considered "
                 "UNDETECTED\n",
                 static_cast<int>(percentage), static_cast<int>(uMaxNonDetectionsPercentage),
                 Traced(cCurrentDigit));
    }
}

ULONG DTMFDetectorEnvelope::Process(const int16_t* samples, ULONG count, char* digits,
                                    ULONG capacity) {
    ULONG written = 0;
    while (count > 0 && written < capacity) {
        // Never reads past the end of the current block, so each pass yields at most one decision.
        const ULONG room = blockLength - sampleCount;
        const ULONG take = count < room ? count : room;
        const char d = GoerDtmfDet_Process(this, samples, take);
        samples += take;
        count -= take;
        if (d != 0) {
            SD_TRACE(0, "DTMF detected in the current block: %c\n", Traced(d));
            if (d == cCurrentDigit) {
                ++uDetections;
                // Ends the run of misses only; uNonDetections keeps the gap for the percentage.
                uConsecutiveNonDetections = 0;
            } else {
                // A candidate with too few detections is replaced without being judged or traced.
                if (cCurrentDigit != 0 && uDetections >= uNumberOfNecessaryConsecutiveDetections) {
                    JudgeCandidate(digits, written);
                    uConsecutiveNonDetections = 0;
                }
                cCurrentDigit = d;
                uDetections = 1;
                uNonDetections = 0;
            }
        } else if (sampleCount == 0) {  // the block ended without a digit
            if (cCurrentDigit != 0) {
                ++uConsecutiveNonDetections;
                ++uNonDetections;
                if (uConsecutiveNonDetections > uNumberOfAllowedNonDetections) {
                    // uDetections runs on across single gaps, so 55.55 counts as 4 detections,
                    // enough for a 40 ms key.
                    if (uDetections >= uNumberOfNecessaryConsecutiveDetections) {
                        JudgeCandidate(digits, written);
                    } else {
                        SD_TRACE(0,
                                 "Too few detections (%d < %d). DTMF %c will be considered "
                                 "UNDETECTED\n",
                                 static_cast<int>(uDetections),
                                 static_cast<int>(uNumberOfNecessaryConsecutiveDetections),
                                 Traced(cCurrentDigit));
                    }
                    // Comes after the judgement, which still needs the digit and the counts.
                    Reset();
                } else {
                    SD_TRACE(0,
                             "No DTMF in the current block. Non-detections still within allowed "
                             "range (%d <= %d)\n",
                             static_cast<int>(uConsecutiveNonDetections),
                             static_cast<int>(uNumberOfAllowedNonDetections));
                }
            } else {
                uDetections = 0;
                GoerDtmfDet_Reset(this);
            }
        }
    }
    return written;
}
