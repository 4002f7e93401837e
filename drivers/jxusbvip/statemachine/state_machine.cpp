// The state machine object: construction, reset, initialisation on a
// hardware callback table, the echo canceller's start and stop, destruction.
#include "drivers/jxusbvip/statemachine/state_machine.h"

#include <cstdint>
#include <cstring>

#include "drivers/jxusbvip/dsp/busy_detector.h"
#include "drivers/jxusbvip/dsp/byte_queue.h"
#include "drivers/jxusbvip/dsp/caller_id.h"
#include "drivers/jxusbvip/dsp/debug_signals.h"
#include "drivers/jxusbvip/dsp/dtmf_detector_envelope.h"
#include "drivers/jxusbvip/dsp/dtmf_gen.h"
#include "drivers/jxusbvip/dsp/en_detector.h"
#include "drivers/jxusbvip/dsp/fdlec.h"
#include "drivers/jxusbvip/dsp/pattern_gen.h"
#include "drivers/jxusbvip/dsp/rate_convertor.h"
#include "drivers/jxusbvip/dsp/sw_off_hook_on_ring_det.h"

// Static, so the count is shared by all StateMachine objects and is not reset when one is created
// or destroyed.
ULONG StateMachine::s_heartbeatCounter = 0;

namespace {

// Widens a pointer to the type that %llx expects, whatever the pointer size of the build; a null
// pointer prints as 0.
unsigned long long Hex(const void* p) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

// Releases pool memory held by p (when present), traced, and clears p.
template <class T>
void FreeTraced(const char* name, T*& p) {
    // Skipping null lets Destroy run on a half-built object and run again later. p is a reference
    // to the member itself, so clearing it below is what makes the second run skip this block.
    if (p == nullptr) return;
    SD_TRACE(0, "Freeing %s %llx\n", name, Hex(p));
    SDFreeMemory(p);
    p = nullptr;
}

// The size is in bytes, not in elements of T: callers that want samples multiply by
// sizeof(int16_t) themselves. The result may be null, and no constructor runs, so use it for plain
// data only.
template <class T>
T* AllocBytes(ULONG bytes) {
    return static_cast<T*>(SDAllocMemory(bytes));
}

}  // namespace

// Sets the defaults that later steps read: SM_PostInit takes streamRates, dialerCfg and
// prodTestThresholds from here, so they must be in place before it runs. Apart from the IMM block
// no memory is requested directly here; the detectors, tone buffers and queues wait for the
// hardware table.
StateMachine::StateMachine() : StateMachineOps(), SDPoolObject(), StateMachineData() {
    playbackAttenuation = 1.0f;
    for (ULONG& rate : streamRates) rate = 16000;
    bSwapDetectionDone = 1;
    numOfInterrupsPerRinging = 200;
    numOfInterrupsBetweenRinging = 300;
    // Holds only until SM_PostInit, which replaces it with 4000.
    silenceDtmfPeriod = 400;
    // Requested here and not in SM_PostInit, but released in Destroy. An object that has been
    // through Destroy therefore has no IMM block, even if SM_PostInit were run on it again.
    pOutgoingImm = static_cast<IMM*>(SDAllocMemory(sizeof(IMM)));
    globalHookTimeOut = 100;
    globalHwPatchTimeOut = 10;
    uLineStateConfirmationTime = 150;
    uSwapDetectorTimerInterval = 60000;
    // The first periodic swap check waits one whole interval of idleness.
    uSwapDetectorTimerCounter = uSwapDetectorTimerInterval;
    ecCoeffTraceCountdown = kSmCoeffTraceTicks;
    bSwapDetectorTimerEnable = 1;
    ivrContextOnPlayback = 8;
    hardwareType = 99;
    prodTestThresholds.PT_1st_Freq_Thd_Threshold = -5.0f;
    prodTestThresholds.PT_2nd_Freq_Thd_Threshold = -12.0f;
    prodTestThresholds.PT_3rd_Freq_Thd_Threshold = -18.0f;
    prodTestThresholds.PT_4th_Freq_Thd_Threshold = -30.0f;
    prodTestThresholds.PT_Silence_Energy = -40.0f;
    prodTestThresholds.PT_Echo_Response_High_Limit = -26.0f;
    prodTestThresholds.PT_Echo_Response_Low_Limit = -36.0f;
    prodTestThresholds.PT_Echo_Response_Start_Freq = 675;
    prodTestThresholds.PT_Echo_Response_Max_Freq = 4000;
    dialerCfg = DialerCfg{PROCESS_SAMPLE_RATE, 150, 500, 500, 500, 500, 100, 6, 2};
    // The recording mix: the telephone's capture after echo cancelling, and the
    // stream playback.
    streamMixer.AddNode(kSmMixerNodeSamples, 500, kSmMixerNodeCapture, 10, 90);
    streamMixer.AddNode(kSmMixerNodeSamples, 1000, kSmMixerNodePlayback, 10, 90);
}

// Destroy may already have run from a failed SM_PostInit. That is harmless, because it clears each
// pointer it releases and skips the null ones.
StateMachine::~StateMachine() {
    Destroy();
    // The command key sequences go with the matcher's own destructor.
}

// With an existing object this only resets and re-initialises it, leaving its buffers and hardware
// table in place. With null it takes memory and constructs a new object. Null comes back only when
// that memory can't be had.
StateMachine* create_SM(StateMachine* existing) {
    SD_TRACE(0, "STATE_MACHINE:  create_SM\n");
    StateMachine* sm = existing;
    if (sm == nullptr) {
        void* memory = SDAllocMemory(sizeof(StateMachine));
        if (memory == nullptr) return nullptr;
        // The memory is requested separately so that a failure can be tested before the
        // constructor runs. The leading :: picks the global placement form, regardless of any
        // operator new the class inherits.
        sm = ::new (memory) StateMachine();
    }
    // resetSM has to come first, because Init derives callPstnState from the hookState and
    // lineState that resetSM stores.
    sm->resetSM();
    sm->Init();
    return sm;
}

// Gives either a fully initialised state machine or null; a half-built one is torn down here.
// SM_PostInit keeps the hw pointer itself, not a copy of the table, so the table must outlive the
// returned object.
StateMachine* SM_Create(const HWCardInterface* hw) {
    StateMachine* sm = create_SM(nullptr);
    if (sm == nullptr) return nullptr;
    if (!sm->SM_PostInit(hw)) {
        // SM_PostInit leaves what it had created before most failures attached to the object; the
        // destructor reached through this call releases it.
        sm->SM_DestroyFinally();
        return nullptr;
    }
    return sm;
}

void SM_Destroy(StateMachine* sm) {
    if (sm) sm->SM_DestroyFinally();
}

// The object must come from create_SM or an equivalent allocation, not from the stack or from
// inside another object. No member may be touched once this returns, and the caller's pointer is
// dangling.
void StateMachine::SM_DestroyFinally() {
    SD_TRACE(0, "SM_DestroyFinally\n");
    delete this;  // slot 38 with bit 0 set: destructor, then the memory
}

// Restores the logical state only: buffers, detectors and the hardware table are untouched. On a
// fresh object it runs before SM_PostInit has created them, so nothing called from here may count
// on a detector or queue being there.
void StateMachine::resetSM() {
    SD_TRACE(0, "STATE_MACHINE: Reset\n");
    SD_TRACE(0, "resetSM\n");
    phoneConnection = PC_PSTN;
    // Deliberately different from phoneConnection: PC_UNKNOWN matches no real connection, so the
    // first report after a reset is not dropped as unchanged.
    reportedPhoneConnection = PC_UNKNOWN;
    hookState = HS_OffHook;
    lineState = LS_PstnLinePresent;
    setCallVoipState(CS_Idle);
    callPstnState = CS_Idle;
    SM_ResetCommandKeySequence();
    delayedDigitCount = 0;
}

void StateMachine::Init() {
    SD_TRACE(0, "STATE_MACHINE: Init\n");
    ResetPlaybackChannelFlags();
    // A telephone that is off hook on an active line means a PSTN call is already in progress, so
    // the call state is raised to match. With the values resetSM stores, off hook but
    // LS_PstnLinePresent, the test fails and callPstnState stays CS_Idle.
    if (hookState == HS_OffHook &&
        (lineState == LS_PstnLineActive || lineState == LS_PstnParallelPhoneActive)) {
        callPstnState = CS_ActiveCall;
    }
}

// Needs pHWCardInterface to be non-null and audioSampleBufferSize to be set, which SM_PostInit
// does earlier. It doesn't stop at the first failed allocation: the steps in between test the
// pointers they use, and one check at the end gives the result. Releasing a partial set is left to
// the caller.
bool StateMachine::AllocateBuffers() {
    const HWCardInterface* hw = pHWCardInterface;
    dwHWCaptureSampleSize = hw->dwHWCaptureSampleSize;
    dwHWActualCaptureSampleSize = hw->dwHWActualCaptureSampleSize;
    dwHWPlaybackSampleSize = hw->dwHWPlaybackSampleSize;
    dwHWActualPlaybackSampleSize = hw->dwHWActualPlaybackSampleSize;
    dwDMACaptureBufferSize = hw->dwDMACaptureBufferSize;
    dwDMAPlaybackBufferSize = hw->dwDMAPlaybackBufferSize;

    // The silence buffers must cover the larger of two uses: half a capture buffer and one whole
    // gap. For example, with an audio buffer of 6400 bytes a gap of 1000 gives 3200, while a gap
    // of 4096 gives 4096. This keeps the priming writes below from reading past the end.
    silentBufferSize = audioSampleBufferSize / 2;
    if (hw->dwGapSize > silentBufferSize) silentBufferSize = hw->dwGapSize;
    captureSampleBuffer = AllocBytes<UCHAR>(audioSampleBufferSize);
    IVRSampleBuffer = AllocBytes<UCHAR>(audioSampleBufferSize);
    silentSampleBuffer = AllocBytes<UCHAR>(silentBufferSize);
    silentAndMaskSampleBuffer = AllocBytes<UCHAR>(silentBufferSize);
    beforeConvertionBuffer = AllocBytes<UCHAR>(dwDMAPlaybackBufferSize);
    afterConvertionBuffer = AllocBytes<UCHAR>(dwDMAPlaybackBufferSize);
    AudioPlayBackBuffer = AllocBytes<UCHAR>(kSmAudioPlayBackBufferSize);
    // The queues over them; the two transfer queues run over the card's rings.
    auto queue = [](void* storage, ULONG bytes) {
        // A missing ring or a zero size gives a null queue instead of a queue over nothing. The
        // final check then fails, so a card table without both transfer rings can't be
        // initialised.
        return storage != nullptr && bytes != 0 ? ByteQueue_Create(nullptr, storage, bytes)
                                                : nullptr;
    };
    pSample_CaptureQueue = queue(captureSampleBuffer, audioSampleBufferSize);
    pIVR_CaptureQueue = queue(IVRSampleBuffer, audioSampleBufferSize);
    // The storage of these two queues belongs to the card. Destroy drops the queues, but has no
    // release for the rings themselves.
    pDMA_CaptureQueue = queue(hw->pDMACaptureBuffer, dwDMACaptureBufferSize);
    pDMA_PlayBackQueue = queue(hw->pDMAPlaybackBuffer, dwDMAPlaybackBufferSize);
    pAudioPlayBackQueue = queue(AudioPlayBackBuffer, kSmAudioPlayBackBufferSize);

    // The playback sample as transferred may be wider than the sample itself.
    diffPlayBackByteSize = 1;
    if (dwHWActualPlaybackSampleSize != 0) {
        // Ratio of the transferred width to the real sample width: 4 bytes over 2 gives 2, equal
        // widths give 1. An integer result of 0, such as 2 over 4, is raised to 1, and an actual
        // size of 0 also leaves 1, so the ratio is never zero.
        diffPlayBackByteSize = dwHWPlaybackSampleSize / dwHWActualPlaybackSampleSize;
        if (diffPlayBackByteSize == 0) diffPlayBackByteSize = 1;
    }
    // The mask matters only when the transferred sample is wider than the real one. Otherwise the
    // value is 0 and the fills below write plain silence.
    playbackMaskValue = (diffPlayBackByteSize != 1 && dwHWActualPlaybackSampleSize != 0)
                            ? hw->dwHWPlaybackSampleMask
                            : 0;
    // Writes whole 4-byte words and stops before a partial one, so it never runs past the given
    // size: 10 bytes get two words, and the last 2 bytes keep their content. Copying with memcpy
    // avoids any demand on the alignment of dst.
    auto fillWords = [](void* dst, ULONG bytes, ULONG value) {
        auto* p = static_cast<UCHAR*>(dst);
        for (ULONG i = 0; i + 4 <= bytes; i += 4) std::memcpy(p + i, &value, 4);
    };
    // From here on, silence for the codec is the mask pattern and silence for the capture side is
    // zero, which is why there are two silence buffers. Both must be filled before the priming
    // writes below use them as their source.
    if (hw->pDMAPlaybackBuffer)
        fillWords(hw->pDMAPlaybackBuffer, dwDMAPlaybackBufferSize, playbackMaskValue);
    if (silentAndMaskSampleBuffer)
        fillWords(silentAndMaskSampleBuffer, silentBufferSize, playbackMaskValue);
    if (silentSampleBuffer) std::memset(silentSampleBuffer, 0, silentBufferSize);
    if (AudioPlayBackBuffer) std::memset(AudioPlayBackBuffer, 0, kSmAudioPlayBackBufferSize);

    // Prime the queues: one gap of silence ahead of the codec, and a silent start for
    // the softphone's and the IVR's capture.
    if (pDMA_PlayBackQueue && silentAndMaskSampleBuffer && hw->dwGapSize <= silentBufferSize) {
        ByteQueue_Write(silentAndMaskSampleBuffer, hw->dwGapSize, pDMA_PlayBackQueue);
    }
    // When the gap is no larger than half the audio buffer, silentBufferSize is exactly that half,
    // so both capture queues start half full and their readers have data before the first captured
    // block arrives.
    if (silentSampleBuffer) {
        if (pSample_CaptureQueue)
            ByteQueue_Write(silentSampleBuffer, silentBufferSize, pSample_CaptureQueue);
        if (pIVR_CaptureQueue)
            ByteQueue_Write(silentSampleBuffer, silentBufferSize, pIVR_CaptureQueue);
    }

    bRingActive = 0;
    oIVRTriggeredByPSTNParams.eMode = 0;
    oIVRTriggeredByVOIPParams.eMode = 0;
    std::memset(&oTollBypassParams, 0, sizeof(oTollBypassParams));

    // One tick of 16-bit samples for each playback channel. These must exist before the silent
    // block is written to kSmSilenceChannel below.
    for (int16_t*& buffer : pBuffersArray) {
        buffer = AllocBytes<int16_t>(kSmSamplesPerTick * sizeof(int16_t));
    }
    pDialerBuffer = AllocBytes<int16_t>(kSmSamplesPerTick * sizeof(int16_t));
    // The source is a byte buffer read as 16-bit samples, so silentBufferSize has to cover at
    // least kSmSamplesPerTick * 2 bytes. Keep that in mind when changing either size.
    if (silentSampleBuffer) {
        WriteToPlaybackChannel(reinterpret_cast<const int16_t*>(silentSampleBuffer),
                               kSmSamplesPerTick, kSmSilenceChannel);
    }
    playbackBookkeeping[0] = playbackBookkeeping[1] = 0;

    PrintGlobalPointers();
    DtmfDigitBuffer = AllocBytes<UCHAR>(kSmDtmfDigitBufferSize);
    SD_TRACE(0, "STATE_MACHINE: DtmfDigitBuffer = 0x%llx", Hex(DtmfDigitBuffer));
    bSwapStatus = 0;
    V2SM_Check_Jack_Swap();

    // Combined result for everything allocated above. A new buffer or queue needs a term here and
    // a matching release in Destroy.
    bool ok = captureSampleBuffer && IVRSampleBuffer && silentSampleBuffer &&
              silentAndMaskSampleBuffer && beforeConvertionBuffer && afterConvertionBuffer &&
              AudioPlayBackBuffer && pDialerBuffer && DtmfDigitBuffer;
    for (int16_t* buffer : pBuffersArray) ok = ok && buffer != nullptr;
    ok = ok && pSample_CaptureQueue && pIVR_CaptureQueue && pDMA_CaptureQueue &&
         pDMA_PlayBackQueue && pAudioPlayBackQueue;
    return ok;
}

// Builds the tones once, so that playing one later needs no synthesis. Needs pPatternGenerator to
// be valid. Each pattern is generated only if its buffer was obtained, and a failure does not stop
// the others; the buffers that exist stay with the object until Destroy.
bool StateMachine::GenerateToneBuffers() {
    PatternGen* gen = pPatternGenerator;
    // Converts a sample count to bytes: 8000 samples need 16000 bytes. The count must not be
    // negative, since the cast to ULONG would turn it into a huge size.
    const auto samples = [](int32_t n) { return static_cast<ULONG>(n) * sizeof(int16_t); };
    pVoipDialToneBuffer = AllocBytes<int16_t>(samples(kSmDialToneSamples));
    if (pVoipDialToneBuffer) GenerateDialTonePattern(gen, pVoipDialToneBuffer, kSmDialToneSamples);
    // The generator is asked for the length first, and the same number then sizes the buffer and
    // bounds the pattern, so the two can't drift apart.
    const int32_t waiting = GetCallWaitingPatternLength(gen);
    pVoipCallWaitingToneBuffer = AllocBytes<int16_t>(samples(waiting));
    if (pVoipCallWaitingToneBuffer) {
        GenerateCallWaitingTonePattern(gen, pVoipCallWaitingToneBuffer, waiting);
    }
    // This length serves two buffers. GenerateCallForwardTonePattern takes no length, so its
    // buffer relies on that pattern being no longer than the busy tone; change the two patterns
    // together.
    const int32_t busy = GetBusyTonePatternLength(gen);
    pVoipCallForwardToneBuffer = AllocBytes<int16_t>(samples(busy));
    if (pVoipCallForwardToneBuffer) GenerateCallForwardTonePattern(gen, pVoipCallForwardToneBuffer);
    SD_TRACE(0, "voipCallForwardToneBufferSize = %d", busy);
    SD_TRACE(0, "pVoipCallForwardToneBuffer = 0x%llx", Hex(pVoipCallForwardToneBuffer));
    pVoipBusyToneBuffer = AllocBytes<int16_t>(samples(busy));
    if (pVoipBusyToneBuffer) GenerateBusyTonePattern(gen, pVoipBusyToneBuffer, busy);
    SD_TRACE(0, "voipBusyToneBufferSize = %d", busy);
    SD_TRACE(0, "pVoipBusyToneBuffer = 0x%llx", Hex(pVoipBusyToneBuffer));
    // The unknown-number and user-offline tones hold the same pattern, but in separate buffers
    // with separate owners, so each is allocated and released on its own. The generator takes no
    // length here either and relies on this size.
    const int32_t threeTone = GetThreeTonePatternLength(gen);
    pUnknownNumberToneBuffer = AllocBytes<int16_t>(samples(threeTone));
    if (pUnknownNumberToneBuffer) GenerateThreeTonePattern(gen, pUnknownNumberToneBuffer);
    pUserOffLineToneBuffer = AllocBytes<int16_t>(samples(threeTone));
    if (pUserOffLineToneBuffer) GenerateThreeTonePattern(gen, pUserOffLineToneBuffer);
    productionTestBuffer = AllocBytes<UCHAR>(kSmProductionTestBufferSize);
    // Set before the buffer is tested, so that a failed allocation leaves a size of 0 and not an
    // old one.
    productionTestSize = 0;
    if (productionTestBuffer) {
        // The buffer size is a byte count while the generator works on 16-bit samples, hence the
        // division: it must never be told more than half the byte size.
        const int32_t sweep = GenerateProductionTestBuffer(
            gen, reinterpret_cast<int16_t*>(productionTestBuffer), prodTestThresholds,
            static_cast<int32_t>(kSmProductionTestBufferSize / sizeof(int16_t)));
        // Zero or a negative result becomes 0 before the cast, as a negative value would wrap to a
        // very large ULONG. An empty sweep does not make the function fail; only a missing buffer
        // does.
        productionTestSize = sweep > 0 ? static_cast<ULONG>(sweep) : 0;
    }
    return productionTestBuffer && pVoipDialToneBuffer && pVoipCallWaitingToneBuffer &&
           pVoipCallForwardToneBuffer && pVoipBusyToneBuffer && pUnknownNumberToneBuffer &&
           pUserOffLineToneBuffer;
}

// Returns 1 on success and 0 on failure. The numbered steps depend on each other, so keep their
// order. Most failures return at once and leave the objects created so far attached, so the caller
// must destroy the state machine, as SM_Create does. Run it once per object: the creations
// overwrite their pointers without releasing an earlier object.
ULONG StateMachine::SM_PostInit(const HWCardInterface* hw) {
    // 1. Start from nothing.
    std::memset(&monitorCopy, 0, sizeof(monitorCopy));
    std::memset(&oIVRTriggeredByPSTNParams, 0, sizeof(oIVRTriggeredByPSTNParams));
    std::memset(&oIVRTriggeredByVOIPParams, 0, sizeof(oIVRTriggeredByVOIPParams));
    std::memset(&oTollBypassParams, 0, sizeof(oTollBypassParams));
    bRequestedDialTone = bRequestedRingTone = bRequestedCallWaitingTone = 0;
    bDialToneOn = bPstnCallWaitingToneOn = bVoipCallWaitingToneOn = 0;
    bCallerIdForWaitingCallPending = bUnknownNumberToneOn = bUserOffLineToneOn = 0;
    bRingActive = bRingOnCadence = bPstnRinging = 0;
    nofVoipRingToneExecuted = nofPstnRingToneExecuted = pstnRingTimeOut = 0;
    bSwapDetectionDone = 1;
    silenceDtmfPeriod = 4000;

    // 2. The hardware and its parameters.
    SD_TRACE(0, "STATE_MACHINE: SM_PostInit\n");
    pHWCardInterface = hw;
    // Null is let through at this point and rejected in step 3. Tracing comes before that check so
    // that a rejected table still leaves its parameters in the trace.
    if (hw != nullptr) {
        SD_TRACE(0, "STATE_MACHINE: dwCaps = 0x%x", hw->dwCaps);
        SD_TRACE(0, "STATE_MACHINE: dwHWSampleRate = %u", hw->dwHWSampleRate);
        SD_TRACE(0, "STATE_MACHINE: dwHWCaptureSampleSize = %u", hw->dwHWCaptureSampleSize);
        SD_TRACE(0, "STATE_MACHINE: dwHWActualCaptureSampleSize = %u",
                 hw->dwHWActualCaptureSampleSize);
        SD_TRACE(0, "STATE_MACHINE: dwHWPlaybackSampleSize = %u", hw->dwHWPlaybackSampleSize);
        SD_TRACE(0, "STATE_MACHINE: dwHWActualPlaybackSampleSize = %u",
                 hw->dwHWActualPlaybackSampleSize);
        SD_TRACE(0, "STATE_MACHINE: dwHWPlaybackSampleMask = 0x%x", hw->dwHWPlaybackSampleMask);
        SD_TRACE(0, "STATE_MACHINE: pDMACaptureBuffer = 0x%llx", Hex(hw->pDMACaptureBuffer));
        SD_TRACE(0, "STATE_MACHINE: dwDMACaptureBufferSize = %u", hw->dwDMACaptureBufferSize);
        SD_TRACE(0, "STATE_MACHINE: pDMAPlaybackBuffer = 0x%llx", Hex(hw->pDMAPlaybackBuffer));
        SD_TRACE(0, "STATE_MACHINE: dwDMAPlaybackBufferSize = %u", hw->dwDMAPlaybackBufferSize);
        SD_TRACE(0, "STATE_MACHINE: dwCapturePTCSize = %u", hw->dwCapturePTCSize);
        SD_TRACE(0, "STATE_MACHINE: dwPlaybackPTCSize = %u", hw->dwPlaybackPTCSize);
        SD_TRACE(0, "STATE_MACHINE: dwGapSize = %u", hw->dwGapSize);
        SD_TRACE(0, "STATE_MACHINE: dwMinGapSize = %u", hw->dwMinGapSize);
        SD_TRACE(0, "STATE_MACHINE: pHWContext = 0x%llx", Hex(hw->pHWContext));
        SD_TRACE(0, "STATE_MACHINE: pIoContext = 0x%llx", Hex(hw->pIoContext));
        SD_TRACE(0, "STATE_MACHINE: pfnCallbackToAgent = 0x%llx",
                 Hex(reinterpret_cast<const void*>(hw->pfnCallbackToAgent)));
    }

    // 3. Required callbacks (the getters too, although the state machine never calls them).
    if (hw == nullptr || !hw->HW_GetHookState || !hw->HW_GetLineState ||
        !hw->HW_GetPhoneConnection || !hw->HW_GetPlaybackPosition || !hw->HW_RingStart ||
        !hw->HW_RingStop || !hw->HW_SetPhoneConnection || !hw->HW_SimulateCentralOffice ||
        !hw->HW_SetCIDType1TransmissionMode || !hw->HW_GetProperty || !hw->HW_SetProperty) {
        SD_TRACE(0, "STATE_MACHINE: Empty pointer received !!! SM Init failed.");
        return 0;
    }

    // 4. Card properties.
    bIVRPermitted = hw->HW_GetProperty(hw->pHWContext, kHwPropIvrPermitted);
    bHoldVoipForPstnCalls = hw->HW_GetProperty(hw->pHWContext, kHwPropHoldVoipForPstnCalls);
    bHoldVoipForPstnHoldOrWaiting =
        hw->HW_GetProperty(hw->pHWContext, kHwPropHoldVoipForPstnHoldOrWaiting);
    bConferenceSplit = hw->HW_GetProperty(hw->pHWContext, kHwPropConferenceSplit);

    // 5.
    pFdLineEc = FDLEC_Create();
    if (pFdLineEc == nullptr) {
        SD_TRACE(0, "STATE_MACHINE: Empty pointer received !!! State Machine Interface failed.");
        return 0;
    }
    // The detectors and generators run at PROCESS_SAMPLE_RATE, not at the card's rate; the
    // converters of step 10 bridge the two.
    pEnergyDetector = EnDetector_Create(PROCESS_SAMPLE_RATE);
    if (pEnergyDetector == nullptr) {
        SD_TRACE(0, "STATE_MACHINE: Empty pointer received !!! State Machine Interface failed.");
        return 0;
    }
    pBusyDetector = CreateBusyDetector();
    if (pBusyDetector == nullptr) {
        SD_TRACE(0, "STATE_MACHINE: Empty pointer received !!! Busy Detector Interface failed.");
        return 0;
    }
    // resetSM stored the VoIP call state before this detector existed, so the threshold that
    // belongs to that state is selected now. It must follow the null check.
    SelectBusyThreshold(callVoipState);
    pDebSig = DebugSignals_Create(PROCESS_SAMPLE_RATE);
    if (pDebSig == nullptr) {
        SD_TRACE(0, "STATE_MACHINE: Empty pointer received !!! State Machine Interface failed.");
        return 0;
    }

    // 6. Block sizes.
    samplesPerTick = kSmSamplesPerTick;
    audioSampleBufferSize = kSmAudioSampleBufferSize;

    // 7. Detectors, generators and the dialer.
    pDtmfDetector = SDNew<DTMFDetectorEnvelope>(ULONG{40}, PROCESS_SAMPLE_RATE);
    if (pDtmfDetector == nullptr) {
        SD_TRACE(0, "STATE_MACHINE: Empty pointer received !!! DTMF detector Interface failed.");
        return 0;
    }
    pDtmfGenerator = DTMF_Gen::Create(pDtmfGenerator, PROCESS_SAMPLE_RATE);
    if (pDtmfGenerator == nullptr) {
        SD_TRACE(0, "STATE_MACHINE: Empty pointer received !!! DTMF Generator Interface failed.");
        return 0;
    }
    pHookOffOnRingDetector = new SwOffHookOnRingDet(PROCESS_SAMPLE_RATE);
    // This test relies on an operator new that reports failure by returning null; one that throws
    // would never get here with a null pointer.
    if (pHookOffOnRingDetector == nullptr) {
        SD_TRACE(0,
                 "STATE_MACHINE: Empty pointer received !!! HookOff on ring detector Interface "
                 "failed.");
        return 0;
    }
    pSequenceDialer = new SequenceDialer(dialerCfg, nullptr, nullptr, 0);
    if (pSequenceDialer == nullptr) {
        SD_TRACE(0, "STATE_MACHINE: Empty pointer received !!! Sequence Dialer Interface failed.");
        return 0;
    }
    // Must precede GenerateToneBuffers, which uses the generator without testing it.
    pPatternGenerator = InitializePatternGen(nullptr, static_cast<int32_t>(PROCESS_SAMPLE_RATE));
    if (pPatternGenerator == nullptr) {
        SD_TRACE(0,
                 "STATE_MACHINE: Empty pointer received !!! Pattern Generator Interface failed.");
        return 0;  // no tone buffer exists yet
    }

    // 8. The tone buffers, each generated once.
    if (!GenerateToneBuffers()) {
        SD_TRACE(0, "STATE_MACHINE: Empty pointer received !!! Memory allocation failed.");
        return 0;
    }
    // Not tested here: the result is checked together with that of AllocateBuffers at the end.
    pSpareBuffer = AllocBytes<int16_t>(kSmSamplesPerTick * sizeof(int16_t));

    // 9. Caller ID.
    pCallerID = CreateCallerId(static_cast<int32_t>(PROCESS_SAMPLE_RATE));

    // 10. Rate converters.
    SD_TRACE(0, "STATE_MACHINE : pHWCardInterface->dwHWSampleRate=%u", hw->dwHWSampleRate);
    SD_TRACE(0, "STATE_MACHINE : PROCESS_SAMPLE_RATE=%u", PROCESS_SAMPLE_RATE);
    // Maps a rate pair to a converter mode and creates the converter. The direction matters:
    // capture goes from the card's rate to the process rate, playback the other way, so swapping
    // the arguments builds the wrong one. Null is traced here, but each caller decides what it
    // means.
    auto converter = [](ULONG inRate, ULONG outRate) {
        const int mode = RateConvertor_GetMode(inRate, outRate);
        SD_TRACE(0, "STATE_MACHINE: rcMode %d\n", mode);
        RateConvertor* made = RateConvertor_Create(mode);
        if (made == nullptr) {
            SD_TRACE(0,
                     "STATE_MACHINE: Empty pointer received !!! Rate Convertor Capture Interface "
                     "failed.");
        }
        return made;
    };
    pRateConvertorCaptureToProcess = converter(hw->dwHWSampleRate, PROCESS_SAMPLE_RATE);
    if (pRateConvertorCaptureToProcess == nullptr) return 0;
    BuildStreamConverters();  // at the constructor's rates, rebuilt on each format change
    pRateConvertorProcessToPlayback = converter(PROCESS_SAMPLE_RATE, hw->dwHWSampleRate);
    if (pRateConvertorProcessToPlayback == nullptr) return 0;

    // 11-16. Buffers, queues, priming, playback channels, the first jack-swap check.
    if (!AllocateBuffers() || pSpareBuffer == nullptr) {
        SD_TRACE(0, "STATE_MACHINE: Empty pointer received !!! Memory allocation failed.");
        // Only this exit cleans up by itself. The later run from the destructor then finds null
        // pointers and does nothing more for them.
        Destroy();
        return 0;
    }
    return 1;
}

// Reads the pointers without changing or following them, so it can run at any stage of
// construction. AllocateBuffers calls it after allocating and Destroy before releasing, so the
// addresses can be matched with the "Freeing" lines; 0 marks something that was never created.
void StateMachine::PrintGlobalPointers() {
    SD_TRACE(0, "Printing global pointers:");
    SD_TRACE(0, "pDtmfDetector - %llx", Hex(pDtmfDetector));
    SD_TRACE(0, "pDtmfGenerator - %llx", Hex(pDtmfGenerator));
    SD_TRACE(0, "pPatternGenerator - %llx", Hex(pPatternGenerator));
    SD_TRACE(0, "pCallerID - %llx", Hex(pCallerID));
    SD_TRACE(0, "pHookOffOnRingDetector - %llx", Hex(pHookOffOnRingDetector));
    SD_TRACE(0, "pSequenceDialer - %llx", Hex(pSequenceDialer));
    SD_TRACE(0, "pRateConvertorSPProcessToAudio - %llx", Hex(pRateConvertorSPProcessToAudio));
    SD_TRACE(0, "pRateConvertorSPAudioToProcess - %llx", Hex(pRateConvertorSPAudioToProcess));
    SD_TRACE(0, "pRateConvertorIVRProcessToAudio - %llx", Hex(pRateConvertorIVRProcessToAudio));
    SD_TRACE(0, "pRateConvertorIVRAudioToProcess - %llx", Hex(pRateConvertorIVRAudioToProcess));
    SD_TRACE(0, "pRateConvertorProcessToPlayback - %llx", Hex(pRateConvertorProcessToPlayback));
    SD_TRACE(0, "pRateConvertorCaptureToProcess - %llx", Hex(pRateConvertorCaptureToProcess));
    SD_TRACE(0, "pFdLineEc - %llx", Hex(pFdLineEc));
    SD_TRACE(0, "pEnergyDetector - %llx", Hex(pEnergyDetector));
    SD_TRACE(0, "pBusyDetector - %llx", Hex(pBusyDetector));
    SD_TRACE(0, "pDebSig - %llx", Hex(pDebSig));
    SD_TRACE(0, "captureSampleBuffer - %llx", Hex(captureSampleBuffer));
    SD_TRACE(0, "IVRSampleBuffer - %llx", Hex(IVRSampleBuffer));
    SD_TRACE(0, "silentSampleBuffer - %llx", Hex(silentSampleBuffer));
    SD_TRACE(0, "silentAndMaskSampleBuffer - %llx", Hex(silentAndMaskSampleBuffer));
    SD_TRACE(0, "beforeConvertionBuffer - %llx", Hex(beforeConvertionBuffer));
    SD_TRACE(0, "afterConvertionBuffer - %llx", Hex(afterConvertionBuffer));
    SD_TRACE(0, "AudioPlayBackBuffer - %llx", Hex(AudioPlayBackBuffer));
    SD_TRACE(0, "pSample_CaptureQueue - %llx", Hex(pSample_CaptureQueue));
    SD_TRACE(0, "pIVR_CaptureQueue - %llx", Hex(pIVR_CaptureQueue));
    SD_TRACE(0, "pDMA_CaptureQueue - %llx", Hex(pDMA_CaptureQueue));
    SD_TRACE(0, "pDMA_PlayBackQueue - %llx", Hex(pDMA_PlayBackQueue));
    SD_TRACE(0, "pAudioPlayBackQueue - %llx", Hex(pAudioPlayBackQueue));
    SD_TRACE(0, "pVoipDialToneBuffer - %llx", Hex(pVoipDialToneBuffer));
    SD_TRACE(0, "pVoipCallWaitingToneBuffer - %llx", Hex(pVoipCallWaitingToneBuffer));
    SD_TRACE(0, "pVoipCallForwardToneBuffer - %llx", Hex(pVoipCallForwardToneBuffer));
    SD_TRACE(0, "pVoipBusyToneBuffer - %llx", Hex(pVoipBusyToneBuffer));
    for (ULONG i = 0; i < kSmPlaybackChannels; ++i) {
        SD_TRACE(0, "pBuffersArray[%u] %llx", i, Hex(pBuffersArray[i]));
    }
    SD_TRACE(0, "pDialerBuffer - %llx", Hex(pDialerBuffer));
}

// Releases everything the object holds, in any state of completion: each block tests its pointer
// and clears it afterwards. That makes a second call harmless, but the object can't be used for
// audio any more.
void StateMachine::Destroy() {
    SD_TRACE(0, "STATE_MACHINE: Destroy\n");
    PrintGlobalPointers();
    FreeTraced("pVoipCallWaitingToneBuffer", pVoipCallWaitingToneBuffer);
    // The queues go before the buffers they run over, so that no queue is left pointing at
    // released memory. The list holds the addresses of the members, which lets the loop clear the
    // members and not just copies.
    for (ByteQueue** q : {&pSample_CaptureQueue, &pIVR_CaptureQueue, &pDMA_CaptureQueue,
                          &pDMA_PlayBackQueue, &pAudioPlayBackQueue}) {
        if (*q == nullptr) continue;
        SD_TRACE(0, "Freeing queue %llx\n", Hex(*q));
        ByteQueue_Destroy(*q);
        *q = nullptr;
    }
    FreeTraced("captureSampleBuffer", captureSampleBuffer);
    FreeTraced("IVRSampleBuffer", IVRSampleBuffer);
    FreeTraced("silentSampleBuffer", silentSampleBuffer);
    for (int16_t*& buffer : pBuffersArray) FreeTraced("pBuffersArray", buffer);
    FreeTraced("pDialerBuffer", pDialerBuffer);
    FreeTraced("silentAndMaskSampleBuffer", silentAndMaskSampleBuffer);
    FreeTraced("beforeConvertionBuffer", beforeConvertionBuffer);
    FreeTraced("afterConvertionBuffer", afterConvertionBuffer);
    FreeTraced("AudioPlayBackBuffer", AudioPlayBackBuffer);
    FreeTraced("pVoipDialToneBuffer", pVoipDialToneBuffer);
    FreeTraced("pVoipCallForwardToneBuffer", pVoipCallForwardToneBuffer);
    FreeTraced("pVoipBusyToneBuffer", pVoipBusyToneBuffer);
    // Objects with their own destroy function or destructor must not go through FreeTraced, which
    // would give back the memory without any clean-up inside the object.
    if (pFdLineEc != nullptr) {
        SD_TRACE(0, "Freeing pFdLineEc %llx\n", Hex(pFdLineEc));
        FDLEC_Destroy(pFdLineEc);
        pFdLineEc = nullptr;
    }
    if (pEnergyDetector != nullptr) {
        SD_TRACE(0, "Freeing pEnergyDetector %llx\n", Hex(pEnergyDetector));
        EnDetector_Destroy(pEnergyDetector);
        pEnergyDetector = nullptr;
    }
    if (pBusyDetector != nullptr) {
        SD_TRACE(0, "Freeing pBusyDetector %llx\n", Hex(pBusyDetector));
        DestroyBusyDetector(pBusyDetector);
        pBusyDetector = nullptr;
    }
    if (pDebSig != nullptr) {
        SD_TRACE(0, "Freeing pDebSig %llx\n", Hex(pDebSig));
        DebugSignals_Destroy(pDebSig);
        pDebSig = nullptr;
    }
    if (pDtmfDetector != nullptr) {
        SD_TRACE(0, "Deleting pDtmfDetector %llx\n", Hex(pDtmfDetector));
        SDDelete(pDtmfDetector);
        pDtmfDetector = nullptr;
    }
    if (pDtmfGenerator != nullptr) {
        SD_TRACE(0, "Deleting pDtmfGenerator %llx\n", Hex(pDtmfGenerator));
        delete pDtmfGenerator;
        pDtmfGenerator = nullptr;
    }
    if (pPatternGenerator != nullptr) {
        SD_TRACE(0, "Freeing pPatternGenerator %llx\n", Hex(pPatternGenerator));
        DestroyPatternGen(pPatternGenerator);
        pPatternGenerator = nullptr;
    }
    if (pHookOffOnRingDetector != nullptr) {
        SD_TRACE(0, "Freeing pHookOffOnRingDetector %llx\n", Hex(pHookOffOnRingDetector));
        delete pHookOffOnRingDetector;
        pHookOffOnRingDetector = nullptr;
    }
    if (pSequenceDialer != nullptr) {
        SD_TRACE(0, "Deleting pSequenceDialer %llx\n", Hex(pSequenceDialer));
        delete pSequenceDialer;
        pSequenceDialer = nullptr;
    }
    if (pRateConvertorCaptureToProcess != nullptr) {
        SD_TRACE(0, "Freeing pRateConvertorCaptureToProcess %llx\n",
                 Hex(pRateConvertorCaptureToProcess));
        RateConvertor_Destroy(pRateConvertorCaptureToProcess);
        pRateConvertorCaptureToProcess = nullptr;
    }
    // The stream converters are rebuilt on each format change, so their release has its own
    // method, shared with no block here; the two fixed-rate converters are handled around it.
    DestroyStreamConverters();
    if (pRateConvertorProcessToPlayback != nullptr) {
        SD_TRACE(0, "Freeing pRateConvertorProcessToPlayback %llx\n",
                 Hex(pRateConvertorProcessToPlayback));
        RateConvertor_Destroy(pRateConvertorProcessToPlayback);
        pRateConvertorProcessToPlayback = nullptr;
    }
    if (pCallerID != nullptr) {
        SD_TRACE(0, "Freeing pCallerID %llx\n", Hex(pCallerID));
        DestroyCallerId(pCallerID);
        pCallerID = nullptr;
    }
    // The only block here that the constructor requested, so it exists even if SM_PostInit was
    // never called.
    FreeTraced("pOutgoingImm", pOutgoingImm);
    FreeTraced("pUnknownNumberToneBuffer", pUnknownNumberToneBuffer);
    FreeTraced("pUserOffLineToneBuffer", pUserOffLineToneBuffer);
    FreeTraced("productionTestBuffer", productionTestBuffer);
    FreeTraced("pSpareBuffer", pSpareBuffer);
    FreeTraced("DtmfDigitBuffer", DtmfDigitBuffer);
}

// Puts the canceller into training from a cleared state. When there is no canceller or it is
// disabled, nothing changes, bEcInitialized included.
void StateMachine::InitializeEchoCanceller() {
    if (pFdLineEc == nullptr || !pFdLineEc->cfg.enable) {
        // The short-circuit above also brings a null canceller here, so the enable flag is read
        // only after a second test and shown as 0 otherwise.
        SD_TRACE(0, "Not initializing EC: pFdLineEc = %p, pFdLineEc->cfg.enable = %d",
                 static_cast<void*>(pFdLineEc), pFdLineEc ? pFdLineEc->cfg.enable : 0);
        return;
    }
    SD_TRACE(0, "InitializeEchoCanceller\n");
    HwGet(&HWCardInterface::HW_GetPlaybackPosition);
    HwGet(&HWCardInterface::HW_GetCapturePosition);
    bEcInitialized = 1;
    // The reset comes before the state is set, so that training is the last thing applied and the
    // reset can't undo it.
    FDLEC_Reset(pFdLineEc);
    FDLEC_SetState(pFdLineEc, EC_AHD_TRAINING);
}

// Counterpart of InitializeEchoCanceller with the same guard: a disabled canceller keeps its state
// and bEcInitialized is left as it was. Otherwise the canceller is cleared and then set to bypass,
// in that order for the same reason as at the start.
void StateMachine::StopEchoCanceller() {
    SD_TRACE(0, "StopEchoCanceller\n");
    if (pFdLineEc == nullptr || !pFdLineEc->cfg.enable) return;
    bEcInitialized = 0;
    FDLEC_Reset(pFdLineEc);
    FDLEC_SetState(pFdLineEc, EC_BYPASS);
}
