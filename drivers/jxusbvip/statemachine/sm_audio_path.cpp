// The audio between the three endpoints: the codec (through the tick), the
// softphone's stream pair (unit 1001) and the IVR's stream pair (unit 2001).
// The streams reach the state machine through the child audio interface:
// SM_SetStreamFormat sets a stream direction's rate and rebuilds its
// converter, SM_PlaybackData takes audio from Windows towards the telephone
// (or, while the IVR answers a VoIP call, towards the other stream),
// SM_CaptureData hands audio from the telephone to Windows. The tick's
// capture side ends here too: the recording mix ("VCLOG") and the delivery
// of the processed capture to the softphone's or the IVR's capture queue.
//
// Everything runs inside the wrapper's lock with the floating-point state
// saved: no allocation, no waiting. Work buffers are beforeConvertionBuffer
// and afterConvertionBuffer (1920 samples each); stream blocks are handled in
// pieces of at most 10 ms of their own rate (a stream timer's block), so every
// conversion fits them.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "drivers/jxusbvip/dsp/byte_queue.h"
#include "drivers/jxusbvip/dsp/rate_convertor.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"

namespace {

constexpr ULONG kIvrUnit = 2001;
constexpr ULONG kSoftphoneUnit = 1001;
constexpr ULONG kSoftphoneChannel = 9;
constexpr ULONG kDigitStepBytes = kSmSamplesPerTick * sizeof(int16_t);  // 192

// The stream directions: index into streamRates and the converter's name.
constexpr ULONG kSpPlayback = 0;
constexpr ULONG kSpCapture = 1;
constexpr ULONG kIvrPlayback = 2;
constexpr ULONG kIvrCapture = 3;
constexpr const char* kDirectionName[4] = {"SP PB->PROC", "SP PROC->CAPT", "IVR PB->PROC",
                                           "IVR PROC->CAPT"};

int16_t Saturate(int32_t v) {
    if (v > 32767) return 32767;
    if (v < -32767) return -32767;
    return static_cast<int16_t>(v);
}

// Every whole sample of the bytes doubled and saturated (as Saturate), in
// place; the bytes need not be aligned. Eight samples at a time where SSE2
// is there: the saturating add clamps to -32768..32767, and the lower limit
// is then raised to -32767.
void DoubleSaturated(UCHAR* bytes, ULONG count) {
    ULONG at = 0;
#if defined(__SSE2__)
    const __m128i floor = _mm_set1_epi16(-32767);
    for (; at + 16 <= count; at += 16) {
        auto* p = reinterpret_cast<__m128i*>(bytes + at);
        const __m128i v = _mm_loadu_si128(p);
        _mm_storeu_si128(p, _mm_max_epi16(_mm_adds_epi16(v, v), floor));
    }
#endif
    for (; at + 1 < count; at += 2) {
        int16_t s;
        std::memcpy(&s, bytes + at, 2);
        s = Saturate(int32_t{s} * 2);
        std::memcpy(bytes + at, &s, 2);
    }
}

// Ring transfers of any length: pieces of at most the ring's size.
void QueueWrite(ByteQueue* queue, const UCHAR* src, ULONG bytes) {
    while (bytes != 0) {
        const ULONG piece = bytes < queue->size ? bytes : queue->size;
        ByteQueue_Write(src, piece, queue);
        src += piece;
        bytes -= piece;
    }
}

void QueueRead(ByteQueue* queue, UCHAR* dst, ULONG bytes) {
    while (bytes != 0) {
        const ULONG piece = bytes < queue->size ? bytes : queue->size;
        ByteQueue_Read(dst, piece, queue);
        dst += piece;
        bytes -= piece;
    }
}

}  // namespace

// ---- Converters ----

RateConvertor** StateMachine::StreamConverter(ULONG direction) {
    switch (direction) {
        case kSpPlayback:
            return &pRateConvertorSPAudioToProcess;
        case kSpCapture:
            return &pRateConvertorSPProcessToAudio;
        case kIvrPlayback:
            return &pRateConvertorIVRAudioToProcess;
        default:
            return &pRateConvertorIVRProcessToAudio;
    }
}

void StateMachine::RebuildStreamConverter(ULONG direction) {
    RateConvertor** slot = StreamConverter(direction);
    RateConvertor_Destroy(*slot);
    const ULONG rate = streamRates[direction];
    const bool playback = direction == kSpPlayback || direction == kIvrPlayback;
    const ULONG from = playback ? rate : PROCESS_SAMPLE_RATE;
    const ULONG to = playback ? PROCESS_SAMPLE_RATE : rate;
    *slot = RateConvertor_Create(RateConvertor_GetMode(from, to));
    missingConverterTraced &= ~(1u << direction);
    if (*slot != nullptr) {
        SD_TRACE(0, "STATE_MACHINE: %s Rate Convertor initialized (%u -> %u)",
                 kDirectionName[direction], from, to);
    } else {
        SD_TRACE(0,
                 "STATE_MACHINE: Empty pointer received !!! %s Rate Convertor initialization "
                 "failed.",
                 kDirectionName[direction]);
    }
}

void StateMachine::BuildStreamConverters() {
    for (ULONG direction = 0; direction < 4; ++direction) RebuildStreamConverter(direction);
}

void StateMachine::DestroyStreamConverters() {
    for (ULONG direction : {kSpCapture, kSpPlayback, kIvrCapture, kIvrPlayback}) {
        RateConvertor** slot = StreamConverter(direction);
        if (*slot == nullptr) continue;
        SD_TRACE(0, "Freeing %s Rate Convertor %llx\n", kDirectionName[direction],
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(*slot)));
        RateConvertor_Destroy(*slot);
        *slot = nullptr;
    }
}

ULONG StateMachine::ConvertStream(ULONG direction, const int16_t* src, ULONG count, int16_t* dst,
                                  ULONG room, bool silent) {
    RateConvertor* conv = *StreamConverter(direction);
    if (conv == nullptr) {
        // A stream whose converter could not be built drops its audio; said once.
        if (!(missingConverterTraced & (1u << direction))) {
            missingConverterTraced |= 1u << direction;
            SD_TRACE(0, "STATE_MACHINE: No %s Rate Convertor: the stream's audio is dropped",
                     kDirectionName[direction]);
        }
        return 0;
    }
    ULONG produced = room;
    if (silent) {
        RateConvertor_Skip(conv, src, count, &produced);
        std::memset(dst, 0, produced * sizeof(int16_t));
    } else {
        RateConvertor_Process(conv, src, count, dst, &produced);
    }
    return produced;
}

ULONG StateMachine::SM_SetStreamFormat(ULONG unitId, ULONG streamKey, ULONG rate, ULONG bPlayback) {
    (void)streamKey;
    SD_TRACE(0, "StateMachine: SM_SetStreamFormat unitID=%u, dwSampleRate=%u, bPlayback=%u", unitId,
             rate, bPlayback);
    ULONG direction;
    if (unitId == kSoftphoneUnit) {
        direction = bPlayback ? kSpPlayback : kSpCapture;
    } else if (unitId == kIvrUnit) {
        direction = bPlayback ? kIvrPlayback : kIvrCapture;
    } else {
        return 0;
    }
    if (streamRates[direction] == rate) return 0;
    streamRates[direction] = rate;
    RebuildStreamConverter(direction);
    return 0;
}

// ---- Capture: from the telephone to Windows ----

ULONG StateMachine::SM_CaptureData(ULONG unitId, void* dst, ULONG bytes) {
    if (dst == nullptr || bytes == 0) return 0;
    ByteQueue* queue = unitId == kIvrUnit ? pIVR_CaptureQueue : pSample_CaptureQueue;
    auto* out = static_cast<UCHAR*>(dst);
    if (queue == nullptr) {
        std::memset(out, 0, bytes);
        return bytes;
    }
    QueueRead(queue, out, bytes);
    if (unitId != kIvrUnit && SM2P_GetCallFwInProcess()) {
        // A forwarded call's far end is heard at double level, saturated.
        DoubleSaturated(out, bytes);
    }
    SmRecorderSend("SMPCapt", out, bytes);
    return bytes;
}

void StateMachine::RecordCallMix(const int16_t* processed, ULONG n) {
    if (processed == nullptr || n == 0) return;
    streamMixer.WriteNode(kSmMixerNodeCapture, processed, n);
    int16_t mix[kSmSamplesPerTick];
    for (ULONG done = 0; done < n;) {
        const ULONG count = n - done < kSmSamplesPerTick ? n - done : kSmSamplesPerTick;
        streamMixer.Mix(mix, count);
        SmRecorderSend("VCLOG", mix, count * sizeof(int16_t));
        done += count;
    }
}

void StateMachine::DeliverCapture(const int16_t* processed, ULONG n) {
    auto* converted = reinterpret_cast<int16_t*>(afterConvertionBuffer);
    if (processed == nullptr || converted == nullptr || n == 0) return;
    const ULONG room = dwDMAPlaybackBufferSize / sizeof(int16_t);
    switch (eIVRState) {
        case IVRS_IDLE: {
            if (pSample_CaptureQueue == nullptr) return;
            // The softphone hears the telephone only in an active or conference
            // call; otherwise silence (the converter goes on all the same).
            const bool heard = callVoipState == CS_ActiveCall || callVoipState == CS_ConferenceCall;
            const ULONG m = ConvertStream(kSpCapture, processed, n, converted, room, !heard);
            QueueWrite(pSample_CaptureQueue, afterConvertionBuffer, m * sizeof(int16_t));
            break;
        }
        case IVRS_LOCAL_TAM:
        case IVRS_PSTN_CALL:
        case IVRS_RECORDING_REMINDER_MESSAGE:
        case IVRS_PLAYING_REMINDER: {
            if (pIVR_CaptureQueue == nullptr) return;
            const ULONG m = ConvertStream(kIvrCapture, processed, n, converted, room);
            QueueWrite(pIVR_CaptureQueue, afterConvertionBuffer, m * sizeof(int16_t));
            break;
        }
        default:  // IVRS_VOIP_CALL: the IVR talks to the softphone (SM_PlaybackData)
            break;
    }
}

// ---- Playback: from Windows towards the telephone ----

void StateMachine::OverlayReceivedDigit(int16_t* samples, ULONG m, ULONG advanceBytes,
                                        const char* trace) {
    if (!bReceivedDigitPlaying || DtmfDigitBuffer == nullptr) return;
    ULONG position = receivedDigitPosition;
    if (position >= kSmDtmfDigitBufferSize) position = 0;
    // Never more than what remains of the digit.
    ULONG copy = m * sizeof(int16_t);
    if (copy > kSmDtmfDigitBufferSize - position) copy = kSmDtmfDigitBufferSize - position;
    std::memcpy(samples, DtmfDigitBuffer + position, copy);
    position += advanceBytes;
    if (position >= kSmDtmfDigitBufferSize) {
        position = 0;
        bReceivedDigitPlaying = 0;
        SD_TRACE(0, "%s", trace);
    }
    receivedDigitPosition = position;
}

bool StateMachine::PlaybackDropped(ULONG unitId) const {
    // 1. The telephone is on the PSTN side of a call that is not the softphone's.
    if (phoneConnection == PC_PSTN && unitId != kIvrUnit) {
        const ULONG pstn = callPstnState;
        const ULONG voip = callVoipState;
        const bool pstnBusy = pstn == CS_Dialtone || pstn == CS_OutgoingCall ||
                              pstn == CS_ActiveCall || pstn == CS_CallTermination ||
                              pstn == CS_CallWaiting;
        const bool voipAside = voip == CS_Idle || voip == CS_IncomingCall ||
                               voip == CS_CallTermination || voip == CS_CallOnHold ||
                               voip == CS_CallWaiting;
        if (pstnBusy && voipAside) return true;
        if (voip == CS_OutgoingCall && !pstnLineOnHold) return true;
    }
    // 2. The ring, the dial tone or the VoIP call-waiting tone owns the telephone.
    return bRingActive || bDialToneOn || bVoipCallWaitingToneOn;
}

void StateMachine::PlaybackPiece(ULONG unitId, const int16_t* src, ULONG n) {
    auto* converted = reinterpret_cast<int16_t*>(beforeConvertionBuffer);
    auto* staged = reinterpret_cast<int16_t*>(afterConvertionBuffer);
    const ULONG room = dwDMAPlaybackBufferSize / sizeof(int16_t);
    const bool ivr = unitId == kIvrUnit;

    // 3. The IVR answers a VoIP call: the IVR and the softphone talk directly.
    if (eIVRState == IVRS_VOIP_CALL) {
        if (ivr) {
            if (pSample_CaptureQueue == nullptr) return;
            if (streamRates[kIvrPlayback] == streamRates[kSpCapture]) {
                QueueWrite(pSample_CaptureQueue, reinterpret_cast<const UCHAR*>(src),
                           n * sizeof(int16_t));
                return;
            }
            const ULONG m = ConvertStream(kIvrPlayback, src, n, converted, room);
            const ULONG k = ConvertStream(kSpCapture, converted, m, staged, room);
            QueueWrite(pSample_CaptureQueue, afterConvertionBuffer, k * sizeof(int16_t));
        } else {
            if (pIVR_CaptureQueue == nullptr) return;
            const ULONG m = ConvertStream(kSpPlayback, src, n, converted, room);
            OverlayReceivedDigit(converted, m, kDigitStepBytes,
                                 "STATE_MACHINE: SM_PlaybackData() dtmfGenerationInProgress VOIP "
                                 "-> IVR");
            const ULONG k = ConvertStream(kIvrCapture, converted, m, staged, room);
            QueueWrite(pIVR_CaptureQueue, afterConvertionBuffer, k * sizeof(int16_t));
        }
        return;
    }

    // 4. An IVR session owns the telephone: only the IVR's stream plays.
    if (!ivr &&
        (eIVRState == IVRS_LOCAL_TAM || eIVRState == IVRS_PSTN_CALL ||
         eIVRState == IVRS_RECORDING_REMINDER_MESSAGE || eIVRState == IVRS_PLAYING_REMINDER)) {
        return;
    }
    SmRecorderSend("SMPPLYB", src, n * sizeof(int16_t));
    const int16_t* block = src;
    if (playbackAttenuation == 1.0f) {
        // The factor 1 (the default) changes only -32768, which saturates.
        for (ULONG i = 0; i < n; ++i) staged[i] = src[i] < -32767 ? int16_t{-32767} : src[i];
        block = staged;
    } else if (playbackAttenuation != 0.0f) {
        // Truncated toward zero and saturated: a factor above 1 must not wrap.
        for (ULONG i = 0; i < n; ++i) {
            const float v = static_cast<float>(src[i]) * playbackAttenuation;
            staged[i] = v >= 32767.0f    ? int16_t{32767}
                        : v <= -32767.0f ? int16_t{-32767}
                                         : static_cast<int16_t>(v);
        }
        block = staged;
    }
    if (n == 0) {
        SD_TRACE(0, "STATE_MACHINE: ERROR !!!! No# of Samples For Playback = (%u)", n);
        return;
    }
    // The call-waiting caller-ID sequence owns the telephone.
    if ((bPstnCallWaitingToneOn || bVoipCallWaitingToneOn) && bCallerIdForWaitingCallPending &&
        callWaitingCounter >= kSmCallWaitingPauseTicks) {
        return;
    }
    const ULONG m = ConvertStream(ivr ? kIvrPlayback : kSpPlayback, block, n, converted, room);
    if (m == 0) return;
    streamMixer.WriteNode(kSmMixerNodePlayback, converted, m);
    OverlayReceivedDigit(converted, m, m * sizeof(int16_t),
                         "STATE_MACHINE: SM_PlaybackData() dtmfGenerationInProgress");
    WriteToPlaybackChannel(converted, m, kSoftphoneChannel);
}

ULONG StateMachine::SM_PlaybackData(ULONG unitId, const void* src, ULONG bytes) {
    const ULONG n = bytes / sizeof(int16_t);
    if (src == nullptr && n != 0) return 0;
    if (beforeConvertionBuffer == nullptr || afterConvertionBuffer == nullptr) return 0;
    if (PlaybackDropped(unitId)) return bytes;
    if (n == 0) {
        PlaybackPiece(unitId, nullptr, 0);
        return bytes;
    }
    // Pieces of at most 10 ms at the stream's own rate: every conversion of a
    // piece gives at most 10 ms at its target rate, which fits the work buffers.
    const ULONG rate = streamRates[unitId == kIvrUnit ? kIvrPlayback : kSpPlayback];
    const ULONG room = dwDMAPlaybackBufferSize / sizeof(int16_t);
    ULONG piece = rate / 100;
    if (piece == 0 || piece > room) piece = room;
    if (piece == 0) return 0;
    const auto* samples = static_cast<const int16_t*>(src);
    for (ULONG done = 0; done < n;) {
        const ULONG count = n - done < piece ? n - done : piece;
        PlaybackPiece(unitId, samples + done, count);
        done += count;
    }
    return bytes;
}
