// Tests of the card host: a state machine that records every operation it
// receives as one line of text, and a card that records every card
// operation. Header only; used by the *_test.cpp files of this folder and by
// the benchmark.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/jxusbvip/dsp/cid_params.h"
#include "drivers/jxusbvip/dsp/debug_signal_cfg.h"
#include "drivers/jxusbvip/dsp/dtmf_gen_prms.h"
#include "drivers/jxusbvip/dsp/en_detector_prm.h"
#include "drivers/jxusbvip/dsp/fdlec.h"
#include "drivers/jxusbvip/dsp/sw_hook_detector_params.h"
#include "drivers/jxusbvip/hwcard/hw_card_callbacks.h"
#include "drivers/jxusbvip/hwcard/voip_card_operations.h"
#include "drivers/jxusbvip/statemachine/sm_settings.h"
#include "drivers/jxusbvip/statemachine/state_machine_ops.h"
#include "protocol/imm.h"

namespace mirel::hwcard_test {

// The attribute has the compiler check the arguments after the format against it, so a %u given a
// float draws a warning. It sits on a separate declaration because GCC does not accept such an
// attribute on a function definition.
inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
    // The buffer bounds each formatted piece: vsnprintf cuts at 511 characters and still ends the
    // text with a zero. An operation with long strings in it is therefore recorded shortened.
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    return line;
}

// Gives the float's exact bit pattern as eight hex digits, so that a test compares settings
// without rounding in between: 0.5f becomes "3f000000" and 1.0f becomes "3f800000". The copy
// through memcpy avoids reading a float through an integer pointer, which the language does not
// define.
inline std::string Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return Format("%08x", bits);
}

// Records each operation as "<name> <arguments>".
class RecordingMachine final : public StateMachineOps {
  public:
    // The interface is borrowed, not copied, so it must outlive the machine. Null is accepted;
    // incoming events are then not echoed.
    explicit RecordingMachine(const HWCardInterface* hw) : hw_(hw) {}
    virtual ~RecordingMachine() = default;

    // The wrapper's creation function: the machine it made is Last().
    static StateMachineOps* Create(const HWCardInterface* hw) {
        // The machine must live on the heap, because SM_DestroyFinally ends with delete this. Each
        // further creation moves Last() to the newer machine, while the older one lives on until
        // it is destroyed itself.
        auto* machine = new RecordingMachine(hw);
        last_ = machine;
        return machine;
    }
    // Stands in for Create where a test needs the creation to fail. It leaves last_ as it was, so
    // Last() can still name an earlier machine.
    static StateMachineOps* CreateFails(const HWCardInterface*) { return nullptr; }
    // Null before the first Create, and again once the newest machine has been destroyed.
    // Destroying an older machine leaves it alone.
    static RecordingMachine* Last() { return last_; }
    // The count runs over the whole test program and is not reset by this class, so a test
    // compares the value before and after its step.
    static int Destroyed() { return destroyed_; }

    // Returns a copy made under the lock, so the caller can walk it while another thread goes on
    // recording.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Empties the text record alone; the messages returned by Incoming() stay and keep piling up.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    std::vector<IMM> Incoming() {
        std::lock_guard<std::mutex> lock(mutex_);
        return incoming_;
    }

    // What the snapshot operation reports.
    SmSnapshot snapshot{};
    // The answer of SM_GetVOIPModeAsDefault. SM_SetVOIPModeAsDefault records its argument but does
    // not change this field, so a test sets it by hand.
    ULONG voipModeIsDefault = 0;
    // When set, every incoming event is broadcast back through the card's
    // callback towards the programs.
    bool echoIncoming = false;

    void SM_OnInterrupt(ULONG hook, ULONG line) override {
        Add(Format("OnInterrupt %u %u", hook, line));
    }
    ULONG SM_GetIncomingEvent(IMM* msg, ULONG size) override {
        {
            // The inner block ends the lock before Add runs. Add takes the same mutex, which is
            // not recursive, so holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            if (msg != nullptr) incoming_.push_back(*msg);
        }
        // A null message is recorded with three zeros instead of being skipped. A message of type
        // 4, message 4 and info 1000 with size 620 gives "GetIncomingEvent 4 4 1000 620".
        Add(Format("GetIncomingEvent %u %u %u %u", msg ? msg->Type : 0, msg ? msg->Message : 0,
                   msg ? msg->Info : 0, size));
        // The echo leaves after the event is recorded and with no lock held, so the callback may
        // call back into this machine. It passes sizeof(IMM), whatever size came in.
        if (echoIncoming && hw_ != nullptr && hw_->pfnCallbackToAgent != nullptr && msg != nullptr)
            hw_->pfnCallbackToAgent(hw_->pIoContext, msg, sizeof(IMM));
        return 0;
    }
    // Answers with a recognisable pattern: a count of 128 and a first coefficient of 0.5. The
    // other coefficients keep what the caller had in the buffer, which must be a whole
    // CoeffsDebugMessage.
    ULONG SM_GetECCoeffs(void* data, ULONG size) override {
        auto* m = static_cast<CoeffsDebugMessage*>(data);
        Add(Format("GetECCoeffs %u %u", m->request, size));
        m->count = 128;
        m->coefficients[0] = 0.5f;
        return 0;
    }
    void SM_RingDetected() override { Add("RingDetected"); }
    void SM_Reposition(ULONG c, ULONG p) override { Add(Format("Reposition %u %u", c, p)); }
    void SM_StartPlaybackStream() override { Add("StartPlaybackStream"); }
    void SM_StopPlaybackStream() override { Add("StopPlaybackStream"); }
    void SM_StopEchoCanceller() override { Add("StopEchoCanceller"); }
    void SM_RestartEchoCanceller() override { Add("RestartEchoCanceller"); }
    // The parameter block is read without a null test, here and in the other Update methods that
    // take a pointer. Strings in it must end with a zero, as they are printed with %s.
    void SM_UpdateIVRTriggeredByPSTNParams(const CFParams* p) override {
        Add(Format("PSTNParams mode=%u trigger=%u number=%s", p->eMode, p->Trigger,
                   p->PhoneNumber));
    }
    void SM_UpdateIVRTriggeredByVOIPParams(const CFParams* p) override {
        Add(Format("VOIPParams mode=%u trigger=%u number=%s", p->eMode, p->Trigger,
                   p->PhoneNumber));
    }
    void SM_UpdateTollBypassParams(const TBParams* p) override {
        Add(Format("TollBypass timeout=%u pin=%s", p->Timeout, p->Pin));
    }
    // Reads exactly seven bytes and prints them as numbers, so zeros show up in the record instead
    // of ending it. The keys '*', '1' and five zeros give "Keys 42 49 0 0 0 0 0".
    void SM_UpdateCommandKeySequence(const char* keys) override {
        std::string text = "Keys";
        for (int i = 0; i < 7; ++i) text += Format(" %d", keys[i]);
        Add(text);
    }
    // The line follows its own order, not necessarily that of the structure: the relative
    // amplitude comes last, as hex bits. Tests compare the whole text, so changing an order or a
    // separator here breaks their expected strings.
    void SM_UpdateDtmfGenPrms(const DtmfGenPrms* p) override {
        Add(Format("DtmfGen %u %u %u %u %u %s", p->dtmfLength, p->silencePeriod, p->highSinusAmp,
                   p->silenceDtmfPeriod, p->silenceBeforeDtmfs, Bits(p->lowSinusAmpRel).c_str()));
    }
    void SM_UpdateOffhookTimeLength(ULONG v) override { Add(Format("OffhookTime %u", v)); }
    void SM_UpdateHardwareType(ULONG v) override { Add(Format("HardwareType %u", v)); }
    void SM_SetVOIPModeAsDefault(ULONG v) override { Add(Format("VoipModeIsDefault %u", v)); }
    void SM_SetDummyLoadPolicyDuringVOIPCalls(ULONG v) override { Add(Format("DummyLoad %u", v)); }
    void SM_SetCIDCircuitControlledByDummyBitOnlyFlag(ULONG v) override {
        Add(Format("CIDByDummyBit %u", v));
    }
    void SM_SetLineStateConfirmationTimeInMs(ULONG v) override { Add(Format("LineConfirm %u", v)); }
    void SM_ReportAgentRunning(ULONG v) override { Add(Format("AgentRunning %u", v)); }
    void SM_SetSwapDetectorTimer(ULONG e, ULONG m) override {
        Add(Format("SwapTimer %u %u", e, m));
    }
    void SM_UpdateCallFwEnDetectorPrm(const CallFwEnDetectorPrm* p) override {
        Add(Format("CallFwEnDetector %u %u %s %s", p->IdleTimeout, p->LeaveMessageIdleTimeout,
                   Bits(p->CaptureEnergyThreshold).c_str(),
                   Bits(p->PlaybackEnergyThreshold).c_str()));
    }
    void SM_UpdateAmpPeakForCallSounds(ULONG v) override { Add(Format("AmpPeak %u", v)); }
    void SM_UpdatePlayBackAttenuation(float v) override { Add("Attenuation " + Bits(v)); }
    // The echo settings come first and the word "vad" marks where the voice detector's begin.
    // There the two thresholds stand before the two history lengths.
    void SM_UpdateECParameters(const ECParams* p) override {
        const EchoCfg& e = p->echo;
        Add(Format("EC %u %u %u %u %u %u %s %s %s %s %s vad %s %s %u %u", e.enable,
                   e.whiteNoiseTrain, e.length, e.delay, e.fastEchoBetaDuration,
                   e.slowEchoBetaDuration, Bits(e.fastEchoBeta).c_str(),
                   Bits(e.fastEchoBetaDecay).c_str(), Bits(e.slowEchoBeta).c_str(),
                   Bits(e.slowEchoBetaDecay).c_str(), Bits(e.trackEchoBeta).c_str(),
                   Bits(p->vad.doubleTalkThreshold).c_str(), Bits(p->vad.energyThreshold).c_str(),
                   p->vad.txHistoryLength, p->vad.rxHistoryLength));
    }
    void SM_UpdateECTesterParameters(const ECTesterParams* p) override {
        const TesterConfig& c = p->cfg;
        Add(Format("ECTester %u %u %s %s %s %s %u %u %u %u %u %u %u", c.shapeTest, c.whiteNoiseTest,
                   Bits(c.firstRatioThreshold).c_str(), Bits(c.secondRatioThreshold).c_str(),
                   Bits(c.absEnergyThreshold).c_str(), Bits(c.whiteNoiseThreshold).c_str(),
                   c.mSecBetweenRetrains, c.numOfMaxRetrains, c.EnergyMeasurementDuration,
                   c.numOfFirstLeftTaps, c.numOfFirstRightTaps, c.numOfSecondLeftTaps,
                   c.numOfSecondRightTaps));
    }
    void SM_UpdateCallerIDParams(const cidParams* p) override {
        Add(Format("CallerID %u %u %u %u number=%s name=%s", p->Standard, p->AmplitudePeak,
                   p->SilencePeriod, p->RingPeriod, p->phoneNumber, p->name));
    }
    // One lambda formats both configurations, so their nine values appear in the same order after
    // "cap" and after "ply". The text is joined from pieces, so the 512 byte limit of Format
    // applies to each piece and not to the whole line.
    void SM_UpdateDebugSignalsParameters(const DebugSignalCfg* c, const DebugSignalCfg* p,
                                         ULONG mode, ULONG digit) override {
        auto one = [](const DebugSignalCfg* d) {
            return Format("%u %u %u %u %s %u %u %u %u", d->sinFreq, d->chirpStart, d->chirpEnd,
                          d->signalType, Bits(d->chirpCycles).c_str(), d->wnAmp, d->chirpAmp,
                          d->sinAmp, d->enabled);
        };
        Add("DebugSig cap " + one(c) + " ply " + one(p) + Format(" mode %u digit %u", mode, digit));
    }
    void SM_SWHookDetectorParams(const SWHookDetectorParams* p) override {
        Add(Format("SoftOffHook %s %s %s %u %u", Bits(p->spikeBetaK).c_str(),
                   Bits(p->thresholdBetaK).c_str(), Bits(p->thresholdFactor).c_str(), p->ringFreq,
                   p->bEnableSoftRingDetector));
    }
    // Reports the full byte count as transferred but leaves the buffer untouched, so a test that
    // looks at captured data finds what it put there itself.
    ULONG SM_CaptureData(ULONG unit, void*, ULONG bytes) override {
        Add(Format("CaptureData %u %u", unit, bytes));
        return bytes;
    }
    ULONG SM_PlaybackData(ULONG unit, const void*, ULONG bytes) override {
        Add(Format("PlaybackData %u %u", unit, bytes));
        return bytes;
    }
    void SM_InitProdTestExtFreqThreshold(const ProdTestThresholds* p) override {
        Add(Format("Thresholds %s %u %u %s", Bits(p->PT_1st_Freq_Thd_Threshold).c_str(),
                   p->PT_Echo_Response_Start_Freq, p->PT_Echo_Response_Max_Freq,
                   Bits(p->PT_Ring_Energy_Min_Decrease).c_str()));
    }
    ULONG SM_SetStreamFormat(ULONG unit, ULONG stream, ULONG rate, ULONG playback) override {
        Add(Format("SetStreamFormat %u %u %u %u", unit, stream, rate, playback));
        return 0;
    }
    ULONG SM_GetVOIPModeAsDefault() override {
        Add("GetVOIPModeAsDefault");
        return voipModeIsDefault;
    }
    // Hands out the whole prepared snapshot. The field is read outside the mutex, so a test sets
    // it before other threads can ask for it.
    void SM_GetSnapshot(SmSnapshot* s) override {
        Add("GetSnapshot");
        *s = snapshot;
    }
    // The static bookkeeping comes before the delete, since no member may be touched after it. The
    // recorded calls go with the object: a test has to fetch Calls() before the machine is
    // destroyed.
    void SM_DestroyFinally() override {
        ++destroyed_;
        if (last_ == this) last_ = nullptr;
        delete this;
    }

  private:
    // The one place that appends to the record. The caller must not hold mutex_, and the text is
    // moved in, so temporaries are not copied again.
    void Add(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(text));
    }

    const HWCardInterface* hw_;
    // Guards calls_ and incoming_. The public settings and the two static members are outside it.
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<IMM> incoming_;
    // Defined inline so that every source file including this header shares one pointer and one
    // counter within the program.
    static inline RecordingMachine* last_ = nullptr;
    static inline int destroyed_ = 0;
};

// A card that records its operations and answers from settable values.
class RecordingCard final : public cVoIPCardOperations {
  public:
    // Unlike the machine's record this one is public and has no lock, so the card must be driven
    // by one thread at a time.
    std::vector<std::string> calls;
    // Tests set these to steer the answers. The operations that change the card do not write them:
    // after SetPhoneConnection(0), GetPhoneConnection still returns what the test left here.
    ULONG hookState = 1, lineState = 1, phoneConnection = 1, swapDetector = 0, ringState = 1;
    ULONG linePresent = 1, inUse = 0, hwType = 99;
    // Indexed by property id. The last entry, 0x0F, has bits 0 to 3 set and so agrees with the
    // four leading ones, in keeping with a mask that has bit n for property n.
    ULONG properties[12] = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0x6FE, 0x0F};
    // What VoipCardOpen and VoipCardClose do besides recording.
    std::function<void()> onOpen, onClose;

    void SetPhoneConnection(ULONG c) override {
        calls.push_back(Format("SetPhoneConnection %u", c));
    }
    void RingStart() override { calls.push_back("RingStart"); }
    void RingStop() override { calls.push_back("RingStop"); }
    void RingSequenceEnded() override { calls.push_back("RingSequenceEnded"); }
    void SimulateCentralOffice(ULONG on) override {
        calls.push_back(Format("SimulateCentralOffice %u", on));
    }
    ULONG GetHookState() override { return hookState; }
    // This state read is recorded although the neighbouring ones are not, so it also appears among
    // the expected calls of a test.
    ULONG GetLineState(ULONG) override {
        calls.push_back("GetLineState");
        return lineState;
    }
    ULONG GetPhoneConnection() override { return phoneConnection; }
    ULONG GetPlaybackPosition() override { return 0; }
    ULONG GetCapturePosition() override { return 0; }
    void SetSwapSwitch(ULONG on) override { calls.push_back(Format("SetSwapSwitch %u", on)); }
    ULONG GetSwapDetector(ULONG) override { return swapDetector; }
    ULONG GetDC_State(ULONG) override { return 0; }
    ULONG SetDC_State(ULONG) override { return 0; }
    void SetCIDType1TransmissionMode(ULONG on) override {
        calls.push_back(Format("SetCIDType1TransmissionMode %u", on));
    }
    ULONG GetRecordState() override { return 0; }
    ULONG SetRecordState(ULONG) override { return 0; }
    // The bound keeps an unknown id from reading past the array: id 11 gives 0x0F, id 12 gives 0.
    ULONG GetProperty(ULONG id) override { return id < 12 ? properties[id] : 0; }
    // Reports success for each id but stores nothing, so a following GetProperty still returns the
    // preset value.
    ULONG SetProperty(ULONG id, ULONG value) override {
        calls.push_back(Format("SetProperty %u %u", id, value));
        return 1;
    }
    void PrintSoftwareVersion() override { calls.push_back("PrintSoftwareVersion"); }
    ULONG GetRingState() override { return ringState; }
    ULONG IsPstnLinePresent(ULONG) override { return linePresent; }
    ULONG IsPstnInUse(ULONG) override { return inUse; }
    ULONG ReturnDefaultState() override {
        calls.push_back("ReturnDefaultState");
        return 0;
    }
    ULONG GetHWType() override { return hwType; }
    BOOLEAN VoipCardOpen() override {
        // Recorded before the hook runs, so that whatever the hook adds stands after it. The hook
        // is tested first because calling an empty std::function throws. VoipCardClose works the
        // same way.
        calls.push_back("VoipCardOpen");
        if (onOpen) onOpen();
        return TRUE;
    }
    BOOLEAN VoipCardClose() override {
        calls.push_back("VoipCardClose");
        if (onClose) onClose();
        return TRUE;
    }
    BOOLEAN InitMemorySpace() override {
        calls.push_back("InitMemorySpace");
        return TRUE;
    }
    void ReloadRegistryVoipParams() override { calls.push_back("ReloadRegistryVoipParams"); }
    void PartialyReloadRegistryVoipParams() override {
        calls.push_back("PartialyReloadRegistryVoipParams");
    }
};

// Fills hw as the USB adapter's card does for the driver's state machine:
// the forwarding callbacks on card, the audio and buffer parameters, the two
// transfer rings (kHwDmaBufferSize bytes each).
inline void FillUsbCard(HWCardInterface& hw, cHWCardOperations* card, int16_t* capture,
                        int16_t* playback) {
    // The card and both buffers are borrowed and must outlive hw. The way back to the programs,
    // pfnCallbackToAgent and pIoContext, is not set here; a test that needs it sets both itself.
    HWCard_FillCallbacks(&hw);
    hw.pHWContext = HWCard_Context(card);
    hw.dwCaps = kHwCapsUsbAdapter;
    hw.dwHWSampleRate = kHwSampleRate;
    // Two bytes a sample, which matches the int16_t rings passed in.
    hw.dwHWCaptureSampleSize = hw.dwHWActualCaptureSampleSize = 2;
    hw.dwHWPlaybackSampleSize = hw.dwHWActualPlaybackSampleSize = 2;
    hw.pDMACaptureBuffer = capture;
    hw.pDMAPlaybackBuffer = playback;
    // The size counts bytes, so each array needs kHwDmaBufferSize / 2 elements.
    hw.dwDMACaptureBufferSize = hw.dwDMAPlaybackBufferSize = kHwDmaBufferSize;
    hw.dwCapturePTCSize = hw.dwPlaybackPTCSize = kHwSamplesPerTick;
    hw.dwGapSize = kHwGapSize;
    hw.dwMinGapSize = kHwMinGapSize;
    hw.bEnableCallRecorder = 1;
}

}  // namespace mirel::hwcard_test
