// VoIPSMWrapper: the only road into the telephony state machine of one
// adapter.
//
// Every call (the tick, the audio streams, the programs' requests, the
// settings loader, the worker thread, the record button) takes the one spin
// lock of the wrapper, so the state machine never runs concurrently with
// itself. Around each call the floating-point state is saved and restored,
// and the time spent inside is sent as a 4-byte "DATTIME" probe to the
// recorder agent. Without a state machine every call but Create is dropped
// and out-values are left as the caller set them.
//
// Lock order: the wrapper's lock is always the outermost one; inside it only
// the short locks of the register queue, the application queues and the pool
// are taken (by the state machine's callbacks).
#pragma once

#include "drivers/jxusbvip/base/fpu_guard.h"
#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/statemachine/hw_card_interface.h"
#include "drivers/jxusbvip/statemachine/sm_settings.h"
#include "drivers/jxusbvip/statemachine/state_machine_ops.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/spin_lock.h"

// Creates a state machine on a hardware callback table (none on failure).
// The wrapper destroys it through its slot 37 (SM_DestroyFinally).
using SmCreateFn = StateMachineOps* (*)(const HWCardInterface* hw);

// The state machine of the driver (SM_Create).
StateMachineOps* VoipCreateStateMachine(const HWCardInterface* hw);

// Where the wrapper sends its "DATTIME" probes: the recorder-agent link's
// send (channel, data, length) -> result.
using SmProbeSendFn = int (*)(const char* channel, const void* data, ULONG length);

class VoIPSMWrapper : public SDPoolObject {
  public:
    explicit VoIPSMWrapper(SmCreateFn create = &VoipCreateStateMachine);
    ~VoIPSMWrapper();
    VoIPSMWrapper(const VoIPSMWrapper&) = delete;
    VoIPSMWrapper& operator=(const VoIPSMWrapper&) = delete;

    // ---- Lifecycle ----
    // Creates the state machine on hw under the lock; TRUE when one exists
    // afterwards. A state machine that already exists is kept.
    BOOLEAN Create(const HWCardInterface* hw);
    // Destroys the state machine (when one exists); traced "Cleaup StateMachine.".
    void Cleanup();
    BOOLEAN HasStateMachine();

    // ---- Operations (slot numbers of StateMachineOps) ----
    void OnInterrupt(ULONG hookState, ULONG lineState);  // 0
    // 1: TRUE when a state machine took the message.
    BOOLEAN GetIncomingEvent(IMM* msg, ULONG size);
    // 2: TRUE when a state machine filled the record.
    BOOLEAN GetECCoeffs(void* data, ULONG size);
    void RingDetected();                                              // 3
    void Reposition(ULONG capturePosition, ULONG playbackPosition);   // 5
    void StartPlaybackStream();                                       // 6
    void StopPlaybackStream();                                        // 7
    void StopEchoCanceller();                                         // 8
    void RestartEchoCanceller();                                      // 9
    void UpdateIVRTriggeredByPSTNParams(const CFParams* prm);         // 10
    void UpdateIVRTriggeredByVOIPParams(const CFParams* prm);         // 11
    void UpdateTollBypassParams(const TBParams* prm);                 // 12
    void UpdateCommandKeySequence(const char* keys);                  // 13
    void UpdateDtmfGenPrms(const DtmfGenPrms* prm);                   // 14
    void UpdateOffhookTimeLength(ULONG value);                        // 15
    void UpdateHardwareType(ULONG value);                             // 16
    void SetVOIPModeAsDefault(ULONG value);                           // 17
    void SetDummyLoadPolicyDuringVOIPCalls(ULONG value);              // 18
    void SetCIDCircuitControlledByDummyBitOnlyFlag(ULONG value);      // 19
    void SetLineStateConfirmationTimeInMs(ULONG value);               // 20
    void ReportAgentRunning(ULONG running);                           // 21
    void SetSwapDetectorTimer(ULONG enable, ULONG intervalInMin);     // 22
    void UpdateCallFwEnDetectorPrm(const CallFwEnDetectorPrm* prm);   // 23
    void SWHookDetectorParams(const ::SWHookDetectorParams* prm);     // 24
    void UpdateAmpPeakForCallSounds(ULONG value);                     // 25
    void UpdateECParameters(const ECParams* prm);                     // 26
    void UpdateECTesterParameters(const ECTesterParams* prm);         // 27
    void UpdateCallerIDParams(const cidParams* prm);                  // 28
    void UpdateDebugSignalsParameters(const DebugSignalCfg* capture,  // 29
                                      const DebugSignalCfg* playback, ULONG testMode, ULONG digit);
    void UpdatePlayBackAttenuation(float value);                       // 30
    ULONG CaptureData(ULONG unitId, void* data, ULONG bytes);          // 31
    ULONG PlaybackData(ULONG unitId, const void* data, ULONG bytes);   // 32
    void InitProdTestExtFreqThreshold(const ProdTestThresholds* prm);  // 33
    ULONG SetStreamFormat(ULONG unitId, ULONG streamId, ULONG rate,    // 34
                          ULONG playback);
    // 35: *value receives the operation's result; left alone without a state machine.
    void GetVOIPModeAsDefault(ULONG* value);
    // 36: the four fields are cleared first; TRUE when a state machine filled
    // them. Runs under the lock without the floating-point guard and probe.
    BOOLEAN GetSnapshot(SmSnapshot* snapshot);

    // Where the probes go (the recorder-agent link by default).
    void SetProbeSend(SmProbeSendFn send) { m_ProbeSend = send; }

    cTraceChannel trace;

  private:
    // The guarded call: under the lock, with the floating-point state saved
    // and the call timed; dropped (FALSE) without a state machine.
    template <class F>
    BOOLEAN Guarded(F&& call);
    void Lock();
    void Unlock();
    void EnterMachine();
    void LeaveMachine(bool probe);

    KSPIN_LOCK m_Lock;
    KIRQL oldIrql;
    StateMachineOps* pStateMachine;
    SmCreateFn m_Create;
    SmProbeSendFn m_ProbeSend;
    // Copied byte-wise by the guard: no alignment beyond the pool's 8 bytes,
    // so that the wrapper can live in a pool block.
    unsigned char fpuArea[kFpuSaveAreaSize];
    ULONG fpuSaved;
    ULONG startTime;
};

static_assert(alignof(VoIPSMWrapper) <= SD_ALIGNMENT, "the wrapper lives in a pool block");

template <class F>
BOOLEAN VoIPSMWrapper::Guarded(F&& call) {
    Lock();
    StateMachineOps* sm = pStateMachine;
    if (sm != nullptr) {
        EnterMachine();
        call(*sm);
        LeaveMachine(true);
    }
    Unlock();
    return sm != nullptr;
}
