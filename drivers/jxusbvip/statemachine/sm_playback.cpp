// Playback: what the telephone hears through the codec. Every source writes
// one block of 96 samples into its own playback channel; once per tick the
// lowest flagged channel is played: through the echo canceller's far end and
// the test-signal injector, converted to the codec rate and written into the
// DMA playback ring. Also the simple tone sources (dial tone, unknown-number
// and user-offline tones), the DTMF digits of call forwarding, the production
// test signal and the gap filler that keeps the DMA ring ahead of the codec.
#include <cstring>

#include "drivers/jxusbvip/dsp/byte_queue.h"
#include "drivers/jxusbvip/dsp/dtmf_gen.h"
#include "drivers/jxusbvip/dsp/fdlec.h"
#include "drivers/jxusbvip/dsp/pattern_gen.h"
#include "drivers/jxusbvip/dsp/rate_convertor.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"

namespace {

// Channels 0-8 take one block; channel 9 is the softphone's queue.
constexpr ULONG kSoftphoneChannel = 9;
// The channel number is also the rank, because the lowest flagged channel wins. The test signal
// therefore beats the dial tone, both beat the forwarding digits, and softphone audio comes last;
// renumbering a channel changes what is heard.
constexpr ULONG kProductionTestChannel = 0;
constexpr ULONG kDialToneChannel = 2;
constexpr ULONG kUnknownNumberChannel = 4;
constexpr ULONG kUserOffLineChannel = 5;
constexpr ULONG kDtmfChannel = 7;
constexpr ULONG kDialerChannel = 8;
constexpr ULONG kDialerEcRetrainMs = 1500;
constexpr ULONG kProductionTestTooLong = 50000;  // samples

}  // namespace

// ---- Channels ----

void StateMachine::WriteToPlaybackChannel(const int16_t* src, ULONG count, ULONG channel) {
    // A refused write returns without touching the flag, so it can neither be played nor displace
    // another source in this tick.
    if (channel >= kSmPlaybackChannels || pBuffersArray[channel] == nullptr || src == nullptr) {
        return;
    }
    if (channel == kSoftphoneChannel) {
        if (pAudioPlayBackQueue == nullptr) return;
        const ULONG bytes = count * sizeof(int16_t);
        if (bytes > kSmAudioPlayBackBufferSize) return;  // never more than the ring holds
        ByteQueue_Write(src, bytes, pAudioPlayBackQueue);
    } else {
        // A block that is too long is dropped as a whole, not cut: 97 samples leave both the
        // channel and its flag as they were.
        if (count > kSmSamplesPerTick) return;
        int16_t* block = pBuffersArray[channel];
        std::memcpy(block, src, count * sizeof(int16_t));
        // The whole block is played: a short copy ends in silence, not in what
        // the channel held before.
        std::memset(block + count, 0, (kSmSamplesPerTick - count) * sizeof(int16_t));
    }
    // Set only after the data is in place. The silence channel has no flag, since it is what
    // ChooseBufferForPlayBack falls back on.
    if (channel < kSmSilenceChannel) playbackChannelFlags[channel] = 1;
}

ULONG StateMachine::ChooseBufferForPlayBack() {
    for (ULONG c = 0; c < kSmSilenceChannel; ++c) {
        if (!playbackChannelFlags[c]) continue;
        if (c != kSoftphoneChannel) SD_TRACE(6, "ChooseBufferForPlayBack=%u", c);
        return c;
    }
    SD_TRACE(6, "ChooseSilenceBufferForPlayBack");
    return kSmSilenceChannel;
}

// PlaybackTick calls this after playing, so a source has to write again in each tick in which it
// wants to be heard. A block that lost to a lower channel is not kept for later, with the
// softphone queue as the exception.
void StateMachine::ResetPlaybackChannelFlags() {
    for (ULONG& flag : playbackChannelFlags) flag = 0;
    // Softphone audio waiting in its queue keeps channel 9 flagged.
    if (pAudioPlayBackQueue != nullptr && pAudioPlayBackQueue->read != pAudioPlayBackQueue->write) {
        playbackChannelFlags[kSoftphoneChannel] = 1;
    }
}

// ---- From the chosen block to the DMA ring ----

void StateMachine::insertMaskToSamples(UCHAR* dst, const int16_t* src, ULONG count) {
    // At width 1 the samples go out as plain 16-bit values. Otherwise each one fills a 32-bit
    // word, so dst needs four bytes per sample.
    if (diffPlayBackByteSize == 1) {
        std::memcpy(dst, src, count * sizeof(int16_t));
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        // The cast to uint16_t prevents sign extension, which would overwrite the mask in the
        // upper half for negative samples. With a mask of 0x550000, the sample -2 becomes
        // 0x55FFFE.
        const ULONG word = playbackMaskValue | static_cast<uint16_t>(src[i]);
        std::memcpy(dst + i * sizeof(ULONG), &word, sizeof(ULONG));
    }
}

void StateMachine::ProcessPlaybackBlock(const int16_t* block, ULONG count) {
    int16_t* farEnd = pSpareBuffer;
    if (farEnd == nullptr || block == nullptr || count > kSmSamplesPerTick) return;
    // The canceller and the injector work in place, so they get a copy and the channel's own block
    // stays unchanged.
    std::memcpy(farEnd, block, count * sizeof(int16_t));

    if (pFdLineEc != nullptr && bEcInitialized) {
        SmRecorderSend("SMPPBEC", farEnd, count * sizeof(int16_t));
        // During white-noise training the canceller replaces the block.
        FDLEC_ProcessFarEnd(pFdLineEc, farEnd, count);
        SmRecorderSend("SMPPAEC", farEnd, count * sizeof(int16_t));
        SupervisePlayback(farEnd, count);
    }
    InjectPlaybackSignal(farEnd, count);

    // Room for the converted block in both conversion buffers, as transferred.
    auto* converted = reinterpret_cast<int16_t*>(afterConvertionBuffer);
    if (converted == nullptr || beforeConvertionBuffer == nullptr ||
        pDMA_PlayBackQueue == nullptr) {
        return;
    }
    const ULONG transferBytes = diffPlayBackByteSize * sizeof(int16_t);
    // produced goes in as the room in samples and comes back as the number converted. A buffer of
    // 3840 bytes has room for 1920 samples at width 1, or 960 at width 2, where each sample takes
    // four bytes.
    ULONG produced = dwDMAPlaybackBufferSize / transferBytes;
    if (pRateConvertorProcessToPlayback != nullptr) {
        RateConvertor_Process(pRateConvertorProcessToPlayback, farEnd, count, converted, &produced);
    } else {
        // Without a converter the samples are copied one for one, limited by the smaller of the
        // block and the room.
        if (produced > count) produced = count;
        std::memcpy(converted, farEnd, produced * sizeof(int16_t));
    }
    SmRecorderSend("SMPPLYA", converted, produced * sizeof(int16_t));

    insertMaskToSamples(beforeConvertionBuffer, converted, produced);
    const ULONG bytes = produced * transferBytes;
    ByteQueue_Write(beforeConvertionBuffer, bytes, pDMA_PlayBackQueue);
    SmRecorderSend("SMPPLYD", beforeConvertionBuffer, bytes);
}

// Keeps the write position far enough ahead of the codec. Below dwMinGapSize the distance is
// filled up to dwGapSize in one go, so the filler does not have to act on every small loss.
void StateMachine::writeSilentGap(ULONG hwPosition) {
    const HWCardInterface* hw = pHWCardInterface;
    ByteQueue* ring = pDMA_PlayBackQueue;
    if (hw == nullptr || ring == nullptr || silentAndMaskSampleBuffer == nullptr) return;
    const ULONG length = ring->size;
    if (length == 0) return;
    hwPosition %= length;  // the card's position is outside input
    const ULONG w = ByteQueue_WriteOffset(ring);
    // The distance from the codec's position forward to the write position, across the ring's end
    // if need be. With a ring of 3840 bytes, a write offset of 100 and a position of 3000, it is
    // 100 + 3840 - 3000 = 940. Equal positions count as a gap of 0, not as a full ring.
    const ULONG gap = w >= hwPosition ? w - hwPosition : w + length - hwPosition;
    // The second test also protects the subtraction below, which is unsigned and would wrap if the
    // gap were already larger than dwGapSize.
    if (gap >= hw->dwMinGapSize || hw->dwGapSize <= gap) return;
    ULONG fill = hw->dwGapSize - gap;
    if (fill > silentBufferSize) fill = silentBufferSize;
    if (fill > length) fill = length;
    SD_TRACE(0, "STATE_MACHINE: PlayBack writeSilentGap of size %u", fill);
    ByteQueue_Write(silentAndMaskSampleBuffer, fill, ring);
    SmRecorderSend("SMPPLYD", silentAndMaskSampleBuffer, fill);
}

// Steps 15-17 of the tick: this tick's source, the call-forward digits, then
// the one block that goes to the codec.
void StateMachine::PlaybackTick() {
    // The sources exclude each other, and the first match in this chain decides. A selected branch
    // that writes nothing, such as the dialer without a buffer, still keeps the later sources and
    // the gap filler from running.
    if (DialerRunning()) {
        if (pDialerBuffer != nullptr) {
            const int status = pSequenceDialer->Process(pDialerBuffer, kSmSamplesPerTick);
            WriteToPlaybackChannel(pDialerBuffer, kSmSamplesPerTick, kDialerChannel);
            // Checked after the write, so the block returned together with the end status is still
            // played.
            if (status == kDialerEnded) {
                SD_TRACE(0, "DIALING ENDED. REQUESTING EC RESET IN %d MS\n",
                         static_cast<int>(kDialerEcRetrainMs));
                ECRetrainNeeded(kDialerEcRetrainMs);
            }
        }
    } else if (bProductionTestRunning && productionTestStartCountdown == 0) {
        if (bHybridTestRequested) productionTest_Control();
    } else if (bRingActive && bSwapDetectionDone && !bSwapStatus) {
        ringTone_Control();
    } else if (bDialToneOn) {
        dialTone_Control();
    } else if (bPstnCallWaitingToneOn || bVoipCallWaitingToneOn) {
        callWaitingTone_Control();
    } else if (bUnknownNumberToneOn) {
        unknownDialedNumberTone_Control();
    } else if (bUserOffLineToneOn) {
        userOffLineTone_Control();
    } else {
        writeSilentGap(HwGet(&HWCardInterface::HW_GetPlaybackPosition));
    }

    // Runs beside the chain above, so digits and a tone can be written in the same tick; the
    // channel numbers then decide between them. It must come before the choice below for its digit
    // to be heard in this tick.
    if (bCallFwDialing) callForwardDial_Control();

    const ULONG c = ChooseBufferForPlayBack();
    int16_t* block = pBuffersArray[c];
    if (block != nullptr) {
        // The queue is read only when its channel has won. While a tone ranks above it, the
        // softphone's audio stays in the queue instead of being lost.
        if (c == kSoftphoneChannel) {
            ByteQueue_Read(block, kSmSamplesPerTick * sizeof(int16_t), pAudioPlayBackQueue);
        }
        ProcessPlaybackBlock(block, kSmSamplesPerTick);
    }
    ResetPlaybackChannelFlags();
}

// ---- Tone sources ----

void StateMachine::dialTone_Control() {
    if (pVoipDialToneBuffer == nullptr) return;
    // Only whole blocks are taken from the tone, so a remainder shorter than a block is skipped.
    // With 384 samples the position runs 0, 96, 192, 288 and returns to 0.
    if (dialTonePosition + kSmSamplesPerTick > static_cast<ULONG>(kSmDialToneSamples)) {
        dialTonePosition = 0;
    }
    const int16_t* block = pVoipDialToneBuffer + dialTonePosition;
    WriteToPlaybackChannel(block, kSmSamplesPerTick, kDialToneChannel);
    SmRecorderSend("SMP_DIALTONE", block, kSmSamplesPerTick * sizeof(int16_t));
    dialTonePosition += kSmSamplesPerTick;
    if (dialTonePosition >= static_cast<ULONG>(kSmDialToneSamples)) dialTonePosition = 0;
}

namespace {

// One block of a looping tone buffer of length samples into channel; the
// position wraps to 0 at the end. Returns the samples copied.
ULONG PlayLoop(StateMachine& sm, const int16_t* buffer, ULONG length, ULONG& position,
               ULONG channel) {
    if (buffer == nullptr || length == 0) return 0;
    if (position >= length) position = 0;
    // The last piece may be shorter than a block. A length of 250 gives 96, 96 and 58 samples, and
    // WriteToPlaybackChannel fills the remaining 38 of the last block with silence before the loop
    // starts again.
    ULONG copy = length - position;
    if (copy > kSmSamplesPerTick) copy = kSmSamplesPerTick;
    sm.WriteToPlaybackChannel(buffer + position, copy, channel);
    position += copy;
    if (position >= length) position = 0;
    return copy;
}

}  // namespace

void StateMachine::unknownDialedNumberTone_Control() {
    // Without a generator the length is 0; PlayLoop then writes nothing, and the trace below
    // reports 0 copied samples. The trace also appears for a short last piece of the pattern.
    const ULONG length =
        pPatternGenerator ? static_cast<ULONG>(GetThreeTonePatternLength(pPatternGenerator)) : 0;
    const ULONG copied = PlayLoop(*this, pUnknownNumberToneBuffer, length,
                                  unknownNumberTonePosition, kUnknownNumberChannel);
    if (copied != kSmSamplesPerTick) {
        SD_TRACE(0,
                 "STATE_MACHINE: unknownDialedNumberTone_Control -> sampledCopied not default "
                 "size = %u",
                 copied);
    }
}

// Works like the unknown-number tone but keeps its own position, so one tone does not move the
// other's place in its pattern.
void StateMachine::userOffLineTone_Control() {
    const ULONG length =
        pPatternGenerator ? static_cast<ULONG>(GetThreeTonePatternLength(pPatternGenerator)) : 0;
    const ULONG copied = PlayLoop(*this, pUserOffLineToneBuffer, length, userOffLineTonePosition,
                                  kUserOffLineChannel);
    if (copied != kSmSamplesPerTick) {
        SD_TRACE(0, "STATE_MACHINE: userOffLineTone_Control -> sampledCopied not default size = %u",
                 copied);
    }
}

// ---- DTMF digits of call forwarding ----

ULONG StateMachine::DtmfDigitSamples(const int16_t** samples) {
    *samples = nullptr;
    if (pDtmfGenerator == nullptr || pDtmfGenerator->GetBuffer() == nullptr) return 0;
    *samples = pDtmfGenerator->GetBuffer();
    const ULONG length = pDtmfGenerator->GetDigitLength();
    // The digit length is limited to what the generator's buffer holds, which keeps
    // DTMF_Generator_Control from reading past its end.
    return length < pDtmfGenerator->BufferSamples() ? length : pDtmfGenerator->BufferSamples();
}

// A loaded sequence already counts as running, even while the dialer's state is still IDLE.
// P2SM_SetLineState relies on this to ignore line reports, and PlaybackTick to give the dialer the
// first turn.
bool StateMachine::DialerRunning() const {
    return pSequenceDialer != nullptr &&
           (pSequenceDialer->Loaded() || pSequenceDialer->GetState() != SequenceDialer::IDLE);
}

void StateMachine::AttachPstnLineForForwarding() {
    SM_SetCallPstnState(CS_ActiveCall);
    SM_SetPstnLineOnHold(1);
    SM_SetPhoneConnection(PC_PSTN_FULL_SAMPLING);
    ResetActivityDetector();
    ResetBusyDetectorState();
}

// Returns 0 after writing a block and 1 when nothing is left of the digit. The end is noticed one
// call after the last block, so a digit of 25 blocks takes 26 calls. Without a generator it
// returns 1 at once and the digit passes in silence.
ULONG StateMachine::DTMF_Generator_Control() {
    const int16_t* digit = nullptr;
    const ULONG length = DtmfDigitSamples(&digit);
    if (digit == nullptr || dtmfDigitPosition >= length) return 1;
    ULONG copy = length - dtmfDigitPosition;
    if (copy > kSmSamplesPerTick) copy = kSmSamplesPerTick;
    WriteToPlaybackChannel(digit + dtmfDigitPosition, copy, kDtmfChannel);
    dtmfDigitPosition += copy;
    return 0;
}

void StateMachine::callForwardDial_Control() {
    // A wait of 400 uses up 400 calls; the first digit is started by call 401.
    if (callForwardWaitCounter < silenceDtmfPeriod) {
        ++callForwardWaitCounter;
        return;
    }
    const ULONG length = static_cast<ULONG>(strnlen(callForwardNumber, sizeof(callForwardNumber)));
    if (callForwardDigitIndex >= length) {
        bCallFwDialing = 0;
        return;
    }
    const char digit = callForwardNumber[callForwardDigitIndex];
    // The flag lets only the first call for a digit render it; the following calls play on from
    // dtmfDigitPosition.
    if (bCallFwNextDigitMayStart) {
        bCallFwNextDigitMayStart = 0;
        if (pDtmfGenerator != nullptr) pDtmfGenerator->GenerateDigit(digit, PROCESS_SAMPLE_RATE, 1);
    }
    if (DTMF_Generator_Control()) {
        SD_TRACE(0, "STATE_MACHINE: callForwardDial_Control digit[%u] = %c", callForwardDigitIndex,
                 digit);
        // Position, flag and index move on together, so the next call begins the next digit at its
        // first sample. The end of the number is found by that next call, not by this one.
        dtmfDigitPosition = 0;
        bCallFwNextDigitMayStart = 1;
        ++callForwardDigitIndex;
    }
}

// ---- Production test signal ----

void StateMachine::productionTest_Control() {
    const auto* signal = reinterpret_cast<const int16_t*>(productionTestBuffer);
    const ULONG length = productionTestSize;
    if (signal == nullptr || length == 0) return;
    if (productionTestSizeCopied < length) {
        ULONG copy = length - productionTestSizeCopied;
        if (copy > kSmSamplesPerTick) copy = kSmSamplesPerTick;
        WriteToPlaybackChannel(signal + productionTestSizeCopied, copy, kProductionTestChannel);
    } else {
        // Past the end of the signal, its first block is written again in each call.
        WriteToPlaybackChannel(signal, length < kSmSamplesPerTick ? length : kSmSamplesPerTick,
                               kProductionTestChannel);
        if (productionTestSizeCopied > kProductionTestTooLong) {
            SD_TRACE(0, "Production Test takes too long, check your code!!!");
        }
    }
    // Counts whole blocks even when the last copy was short: a length of 250 gives 96, 192, 288,
    // and from 288 on the branch for the finished signal is taken.
    productionTestSizeCopied += kSmSamplesPerTick;
}
