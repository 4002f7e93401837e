/*
 * Plays the part of the adapter's hardware for the state machine. The constructor fills the
 * interface record with the two rings, their sizes and the callbacks; the operations called back
 * here keep pin and relay values in plain fields and report each call through Record. MoveBlock is
 * the codec's tick: one block goes from the playback ring to the ear, and one block of keys, voice
 * and line return goes into the capture ring.
 */
#include "sim/card/sim_card.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace mirel::sim {

SimCard::SimCard() {
    HWCard_FillCallbacks(&hw_);
    hw_.pfnCallbackToAgent = &SimCard::ToAgent;
    hw_.dwCaps = kHwCapsUsbAdapter;
    hw_.dwHWSampleRate = kHwSampleRate;
    hw_.dwHWCaptureSampleSize = 2;
    hw_.dwHWActualCaptureSampleSize = 2;
    hw_.dwHWPlaybackSampleSize = 2;
    hw_.dwHWActualPlaybackSampleSize = 2;
    hw_.dwHWPlaybackSampleMask = 0;
    // The record points into this object's own rings, so a copied card would go on using the first
    // one's memory.
    hw_.pDMACaptureBuffer = captureRing_;
    hw_.dwDMACaptureBufferSize = kHwDmaBufferSize;
    hw_.pDMAPlaybackBuffer = playbackRing_;
    hw_.dwDMAPlaybackBufferSize = kHwDmaBufferSize;
    hw_.dwCapturePTCSize = kHwSamplesPerTick;
    hw_.dwPlaybackPTCSize = kHwSamplesPerTick;
    hw_.dwGapSize = kHwGapSize;
    hw_.dwMinGapSize = kHwMinGapSize;
    hw_.bDisableSwapDetection = 0;
    hw_.bEnableCallRecorder = 1;
    hw_.pHWContext = HWCard_Context(this);
    // ToAgent casts this pointer back to SimCard, so whoever replaces pfnCallbackToAgent must
    // replace pIoContext with it.
    hw_.pIoContext = this;
}

void SimCard::MoveBlock(int16_t* ear, int16_t* line, int16_t* echo) {
    int16_t mouth[kBlockSamples];
    keypad_.Render(mouth, kBlockSamples);
    // talkPosition_ runs on from block to block, so the tone has no phase jump at block borders;
    // it stands still while talkHz_ is 0.
    for (uint32_t i = 0; talkHz_ != 0 && i < kBlockSamples; ++i, ++talkPosition_) {
        const double t = static_cast<double>(talkPosition_) / kHwSampleRate;
        const double v = mouth[i] + talkLevel_ * std::sin(2 * std::numbers::pi * talkHz_ * t);
        // Keys reach about 11796 (two tones of 5898), so a loud voice on top can pass the 16-bit
        // range and is clipped.
        mouth[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)));
    }
    std::memcpy(ear, playbackRing_ + playbackPos_, kBlockBytes);
    // The ring holds 20 whole blocks (3840 / 192 bytes), so one copy never crosses its end: from
    // 3648 the position goes to 0.
    playbackPos_ = (playbackPos_ + kBlockBytes) % kHwDmaBufferSize;
    // The codec plays and captures at once: on the PSTN side the line hears
    // the block and the hybrid returns it, delayed, in the same block's capture.
    const bool pstn = phoneConnection_ == 1 || phoneConnection_ == 3;  // PC_PSTN, full sampling
    PlayThroughHybrids(hybrid_, phoneHybrid_, pstn, ear, mouth, kBlockSamples, line, echo);
    // The gain comes after the hybrids, so what they added to the block is scaled too. At gain 2 a
    // sample of 20000 is held at 32767.
    if (dcState_ == 2 && dcHighGain_ != 1.0) {  // HW_SetDC_State: 2 high, 1 low
        for (int16_t& v : mouth) {
            v = static_cast<int16_t>(std::lround(std::clamp(v * dcHighGain_, -32767.0, 32767.0)));
        }
    }
    std::memcpy(captureRing_ + capturePos_, mouth, kBlockBytes);
    capturePos_ = (capturePos_ + kBlockBytes) % kHwDmaBufferSize;
}

// Setters store their value before calling this, so onCall sees the new state; getters read theirs
// afterwards, so a pin changed inside onCall is what they return.
void SimCard::Record(const char* name, std::vector<uint32_t> args) {
    if (onCall) onCall(CardCall{name, std::move(args)});
}

void SimCard::ToAgent(PVOID ioContext, IMM* msg, ULONG size) {
    auto* card = static_cast<SimCard*>(ioContext);
    if (card == nullptr || msg == nullptr || size != sizeof(IMM)) return;
    if (card->onAgentMessage) card->onAgentMessage(*msg);
}

void SimCard::SetPhoneConnection(ULONG connection) {
    phoneConnection_ = connection;
    Record("HW_SetPhoneConnection", {connection});
}

void SimCard::RingStart() {
    ringing_ = true;
    Record("HW_RingStart");
}

void SimCard::RingStop() {
    ringing_ = false;
    Record("HW_RingStop");
}

void SimCard::RingSequenceEnded() {
    Record("HW_RingSequenceEnded");
}

void SimCard::SimulateCentralOffice(ULONG on) {
    dummyLoad_ = on != 0;
    Record("HW_SimulateCentralOffice", {on});
}

ULONG SimCard::GetHookState() {
    Record("HW_GetHookState");
    return hookPin_;
}

ULONG SimCard::GetLineState(ULONG) {
    Record("HW_GetLineState");
    return linePin_;
}

ULONG SimCard::GetPhoneConnection() {
    Record("HW_GetPhoneConnection");
    return phoneConnection_;
}

ULONG SimCard::GetPlaybackPosition() {
    Record("HW_GetPlaybackPosition");
    return playbackPos_;
}

ULONG SimCard::GetCapturePosition() {
    Record("HW_GetCapturePosition");
    return capturePos_;
}

void SimCard::SetSwapSwitch(ULONG on) {
    swapSwitch_ = on != 0;
    Record("HW_SetSwapSwitch", {on});
}

// Reports the jacks as SetJacksSwapped left them; the switch set by SetSwapSwitch does not alter
// the answer.
ULONG SimCard::GetSwapDetector(ULONG) {
    Record("HW_GetSwapDetector");
    return jacksSwapped_ ? 1 : 0;
}

ULONG SimCard::GetDC_State(ULONG) {
    Record("HW_GetDC_State");
    return dcState_;
}

ULONG SimCard::SetDC_State(ULONG state) {
    dcState_ = state;
    Record("HW_SetDC_State", {state});
    return 1;
}

void SimCard::SetCIDType1TransmissionMode(ULONG on) {
    cidMode_ = on != 0;
    Record("HW_SetCIDType1TransmissionMode", {on});
}

ULONG SimCard::GetRecordState() {
    Record("HW_GetRecordState");
    return recordLed_ ? 1 : 0;
}

ULONG SimCard::SetRecordState(ULONG on) {
    recordLed_ = on != 0;
    Record("HW_SetRecordState", {on});
    return 1;
}

ULONG SimCard::GetProperty(ULONG id) {
    Record("HW_GetProperty", {id});
    if (id <= 3) return props0to3_;
    if (id == kHwPropCaps) return hw_.dwCaps;
    return 0;
}

// Nothing is stored: GetProperty goes on returning what it did before.
ULONG SimCard::SetProperty(ULONG id, ULONG value) {
    Record("HW_SetProperty", {id, value});
    return 0;
}

void SimCard::PrintSoftwareVersion() {
    Record("HW_SetProperty", {kHwPropPrintSoftwareVersion, 0});
}

}  // namespace mirel::sim
