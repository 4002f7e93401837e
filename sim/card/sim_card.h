// A simulated adapter card behind HWCardInterface, for the state machine on
// its own: the pins (hook, line, jack swap) as the telephone and the line set
// them, the two 3840-byte transfer rings moved 96 samples (192 bytes) per
// tick each way, and a record of every hardware callback the state machine
// makes. The parameters are those of the USB adapter: 9600 samples per
// second, 16-bit samples, 96-sample blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drivers/jxusbvip/hwcard/hw_card_callbacks.h"
#include "drivers/jxusbvip/statemachine/hw_card_interface.h"
#include "protocol/imm.h"
#include "sim/card/keypad_tones.h"
#include "sim/line/line_hybrid.h"

namespace mirel::sim {

// One hardware callback as the card saw it.
struct CardCall {
    std::string name;  // the callback's HW_ name, e.g. "HW_RingStart"
    std::vector<uint32_t> args;
};

class SimCard final : public cHWCardOperations {
  public:
    static constexpr uint32_t kBlockSamples = kHwSamplesPerTick;
    static constexpr uint32_t kBlockBytes = kBlockSamples * 2;

    SimCard();
    SimCard(const SimCard&) = delete;
    SimCard& operator=(const SimCard&) = delete;

    // The record handed to the state machine.
    HWCardInterface* Interface() { return &hw_; }

    // ---- What the telephone and the line do to the pins ----
    void SetHookPin(uint32_t hook) { hookPin_ = hook; }
    void SetLinePin(uint32_t line) { linePin_ = line; }
    void SetJacksSwapped(bool swapped) { jacksSwapped_ = swapped; }
    uint32_t HookPin() const { return hookPin_; }
    uint32_t LinePin() const { return linePin_; }
    // The telephone dials: DTMF into the capture, digit by digit.
    void Dial(const std::string& digits, uint32_t onMs, uint32_t offMs) {
        keypad_.Queue(digits, onMs, offMs);
    }

    // The telephone's voice: a steady tone of hz at peak level into the
    // capture, beside the keys (hz 0: quiet).
    void Talk(uint32_t hz, int32_t level) {
        talkHz_ = hz;
        talkLevel_ = level;
    }

    // The line's hybrid: while the codec is switched to the PSTN side, what
    // it plays comes back into its capture through the hybrid's echo path,
    // with the far-end caller and the line's noise (none of them by default).
    LineHybrid& Hybrid() { return hybrid_; }
    // The telephone port's hybrid (the line chip on the telephone's side):
    // while the codec is switched to the VoIP side, what it plays comes back
    // through this one (no echo by default).
    LineHybrid& PhoneHybrid() { return phoneHybrid_; }
    // While the DC state pin is high the codec captures everything at gain
    // times its level (1 by default: the DC state changes nothing).
    void SetDcHighGain(double gain) { dcHighGain_ = gain; }

    // One tick of the codec: the telephone's next block (and, on the PSTN
    // side, what the hybrid returns) goes into the capture ring, the block
    // the telephone hears comes out of the playback ring. ear receives
    // kBlockSamples samples.
    void MoveBlock(int16_t* ear) { MoveBlock(ear, nullptr); }
    // The same; line (when given) receives what the codec sends towards the
    // line: its block while switched to the PSTN side, else silence; echo
    // (when given) the echo alone the hybrid added to the capture.
    void MoveBlock(int16_t* ear, int16_t* line, int16_t* echo = nullptr);

    // ---- Observers ----
    // Called for every hardware callback.
    std::function<void(const CardCall&)> onCall;
    // Called for every IMM the state machine sends towards the programs.
    std::function<void(const IMM&)> onAgentMessage;

    // ---- State as the state machine left it ----
    uint32_t PhoneConnection() const { return phoneConnection_; }
    bool Ringing() const { return ringing_; }
    bool SwapSwitch() const { return swapSwitch_; }
    bool DummyLoad() const { return dummyLoad_; }
    uint32_t CapturePosition() const { return capturePos_; }
    uint32_t PlaybackPosition() const { return playbackPos_; }
    // Card property values 0-3 (1 on the adapter) may be changed before start.
    void SetProperty0to3(uint32_t value) { props0to3_ = value; }

    // ---- cHWCardOperations ----
    void SetPhoneConnection(ULONG connection) override;
    void RingStart() override;
    void RingStop() override;
    void RingSequenceEnded() override;
    void SimulateCentralOffice(ULONG on) override;
    ULONG GetHookState() override;
    ULONG GetLineState(ULONG refresh) override;
    ULONG GetPhoneConnection() override;
    ULONG GetPlaybackPosition() override;
    ULONG GetCapturePosition() override;
    void SetSwapSwitch(ULONG on) override;
    ULONG GetSwapDetector(ULONG refresh) override;
    ULONG GetDC_State(ULONG refresh) override;
    ULONG SetDC_State(ULONG state) override;
    void SetCIDType1TransmissionMode(ULONG on) override;
    ULONG GetRecordState() override;
    ULONG SetRecordState(ULONG on) override;
    ULONG GetProperty(ULONG id) override;
    ULONG SetProperty(ULONG id, ULONG value) override;
    void PrintSoftwareVersion() override;

  private:
    void Record(const char* name, std::vector<uint32_t> args = {});
    static void ToAgent(PVOID ioContext, IMM* msg, ULONG size);

    HWCardInterface hw_{};
    alignas(4) uint8_t captureRing_[kHwDmaBufferSize] = {};
    alignas(4) uint8_t playbackRing_[kHwDmaBufferSize] = {};
    uint32_t capturePos_ = 0;
    uint32_t playbackPos_ = 0;
    KeypadTones keypad_;
    LineHybrid hybrid_;
    LineHybrid phoneHybrid_;
    double dcHighGain_ = 1.0;
    uint32_t talkHz_ = 0;
    int32_t talkLevel_ = 0;
    uint64_t talkPosition_ = 0;

    uint32_t hookPin_ = 1;  // HS_OnHook
    uint32_t linePin_ = 1;  // LS_PstnLinePresent
    bool jacksSwapped_ = false;
    uint32_t phoneConnection_ = 1;  // PC_PSTN
    bool ringing_ = false;
    bool swapSwitch_ = false;
    bool dummyLoad_ = false;
    uint32_t dcState_ = 1;
    bool cidMode_ = false;
    bool recordLed_ = false;
    uint32_t props0to3_ = 1;
};

}  // namespace mirel::sim
