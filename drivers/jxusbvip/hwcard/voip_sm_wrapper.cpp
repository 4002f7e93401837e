/*
 * Puts one lock, a floating-point guard and a timer around the object behind pStateMachine. The
 * forwarding methods hand a lambda to the Guarded template, which runs Lock, EnterMachine, the
 * call, LeaveMachine and Unlock in that order; creation and destruction spell out the same order,
 * since they change pStateMachine in between. oldIrql, fpuArea, fpuSaved and startTime describe
 * the call that is inside now, so they mean something only while the lock is held. A kernel spin
 * lock is not recursive, so nothing called from inside may enter the wrapper again.
 */
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"

#include "drivers/jxusbvip/hwcard/rec_agent_link.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"

// The recorder link is set before SM_Create, so it is already in place while the machine is being
// built.
StateMachineOps* VoipCreateStateMachine(const HWCardInterface* hw) {
    // The state machine's taps, traces and control events go to the recorder.
    SM_SetRecorderLink(&RecAgentSend, &RecAgentPost);
    return SM_Create(hw);
}

VoIPSMWrapper::VoIPSMWrapper(SmCreateFn create)
    : trace("VoIPSMWrapper"),
      m_Lock(0),
      oldIrql(PASSIVE_LEVEL),
      pStateMachine(nullptr),
      m_Create(create),
      m_ProbeSend(&RecAgentSend),
      fpuArea{},
      fpuSaved(0),
      startTime(0) {
    // The lock must be initialised before its first use, which is the Lock call just below. No
    // machine is built here: until Create succeeds, forwarded calls are dropped.
    KeInitializeSpinLock(&m_Lock);
    Lock();
    pStateMachine = nullptr;
    Unlock();
}

VoIPSMWrapper::~VoIPSMWrapper() {
    Lock();
    if (pStateMachine != nullptr) {
        EnterMachine();
        pStateMachine->SM_DestroyFinally();
        pStateMachine = nullptr;
        // No probe is sent for a destruction from here, unlike one through Cleanup; the
        // floating-point state is restored all the same.
        LeaveMachine(false);
    }
    Unlock();
}

void VoIPSMWrapper::Lock() {
    KIRQL previous;
    KeAcquireSpinLock(&m_Lock, &previous);
    // The old level goes through a local because KeAcquireSpinLock may still be waiting while
    // another caller owns the lock. Writing straight to oldIrql could overwrite the level that
    // owner needs for its release; here the field changes only once the lock is held.
    oldIrql = previous;
}

void VoIPSMWrapper::Unlock() {
    // Read the level before the release: once the lock is free, the next owner may store its own
    // level in oldIrql.
    const KIRQL previous = oldIrql;
    KeReleaseSpinLock(&m_Lock, previous);
}

// Call only with the lock held and pair it with LeaveMachine, because there is a single save area
// and a single start time per wrapper.
void VoIPSMWrapper::EnterMachine() {
    fpuSaved = SaveFpuState(fpuArea);
    startTime = static_cast<ULONG>(GetTimeInMs());
}

void VoIPSMWrapper::LeaveMachine(bool probe) {
    if (probe) {
        // Unsigned subtraction stays right when the millisecond count wraps: from 0xFFFFFFFE to 3
        // gives 5.
        ULONG elapsed = static_cast<ULONG>(GetTimeInMs()) - startTime;
        // The probe goes out under the lock and before the caller's floating-point state returns.
        // It points at a local, so the receiver has to copy the value before it returns.
        if (m_ProbeSend != nullptr) m_ProbeSend("DATTIME", &elapsed, sizeof(elapsed));
    }
    RestoreFpuState(fpuSaved, fpuArea);
}

// When a machine is already there, hw is ignored and the answer is still TRUE, so TRUE does not
// prove that this hw is in use.
BOOLEAN VoIPSMWrapper::Create(const HWCardInterface* hw) {
    Lock();
    if (pStateMachine != nullptr) {
        // Creating over a live state machine would lose it: keep it.
        Unlock();
        TRACE_CH(trace, 0, "ATTENTION: a state machine exists already; kept.");
        return TRUE;
    }
    EnterMachine();
    pStateMachine = m_Create != nullptr ? m_Create(hw) : nullptr;
    // A failed creation passes through here too, so it is timed and the floating-point state is
    // restored.
    LeaveMachine(true);
    // Take the answer before Unlock; afterwards another thread could run Cleanup and change the
    // pointer.
    const BOOLEAN created = pStateMachine != nullptr;
    Unlock();
    return created;
}

void VoIPSMWrapper::Cleanup() {
    TRACE_CH(trace, 0, "Cleaup StateMachine.");
    Lock();
    if (pStateMachine != nullptr) {
        EnterMachine();
        pStateMachine->SM_DestroyFinally();
        // Clearing the pointer under the same lock makes a caller that was waiting find null and
        // drop its call instead of reaching a destroyed machine.
        pStateMachine = nullptr;
        LeaveMachine(true);
    }
    Unlock();
}

BOOLEAN VoIPSMWrapper::HasStateMachine() {
    Lock();
    const BOOLEAN exists = pStateMachine != nullptr;
    Unlock();
    return exists;
}

void VoIPSMWrapper::OnInterrupt(ULONG hookState, ULONG lineState) {
    Guarded([&](StateMachineOps& sm) { sm.SM_OnInterrupt(hookState, lineState); });
}

BOOLEAN VoIPSMWrapper::GetIncomingEvent(IMM* msg, ULONG size) {
    // The operation's own ULONG result is discarded; TRUE says only that a machine was there to
    // take the call.
    return Guarded([&](StateMachineOps& sm) { sm.SM_GetIncomingEvent(msg, size); });
}

BOOLEAN VoIPSMWrapper::GetECCoeffs(void* data, ULONG size) {
    return Guarded([&](StateMachineOps& sm) { sm.SM_GetECCoeffs(data, size); });
}

void VoIPSMWrapper::RingDetected() {
    Guarded([](StateMachineOps& sm) { sm.SM_RingDetected(); });
}

void VoIPSMWrapper::Reposition(ULONG capturePosition, ULONG playbackPosition) {
    Guarded([&](StateMachineOps& sm) { sm.SM_Reposition(capturePosition, playbackPosition); });
}

void VoIPSMWrapper::StartPlaybackStream() {
    Guarded([](StateMachineOps& sm) { sm.SM_StartPlaybackStream(); });
}

void VoIPSMWrapper::StopPlaybackStream() {
    Guarded([](StateMachineOps& sm) { sm.SM_StopPlaybackStream(); });
}

void VoIPSMWrapper::StopEchoCanceller() {
    Guarded([](StateMachineOps& sm) { sm.SM_StopEchoCanceller(); });
}

void VoIPSMWrapper::RestartEchoCanceller() {
    Guarded([](StateMachineOps& sm) { sm.SM_RestartEchoCanceller(); });
}

// The wrapper keeps no copy of any setting, so one sent before Create is lost and has to be sent
// again afterwards. The pointer is passed on unchecked, null included.
void VoIPSMWrapper::UpdateIVRTriggeredByPSTNParams(const CFParams* prm) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateIVRTriggeredByPSTNParams(prm); });
}

void VoIPSMWrapper::UpdateIVRTriggeredByVOIPParams(const CFParams* prm) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateIVRTriggeredByVOIPParams(prm); });
}

void VoIPSMWrapper::UpdateTollBypassParams(const TBParams* prm) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateTollBypassParams(prm); });
}

void VoIPSMWrapper::UpdateCommandKeySequence(const char* keys) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateCommandKeySequence(keys); });
}

void VoIPSMWrapper::UpdateDtmfGenPrms(const DtmfGenPrms* prm) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateDtmfGenPrms(prm); });
}

void VoIPSMWrapper::UpdateOffhookTimeLength(ULONG value) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateOffhookTimeLength(value); });
}

void VoIPSMWrapper::UpdateHardwareType(ULONG value) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateHardwareType(value); });
}

void VoIPSMWrapper::SetVOIPModeAsDefault(ULONG value) {
    Guarded([&](StateMachineOps& sm) { sm.SM_SetVOIPModeAsDefault(value); });
}

void VoIPSMWrapper::SetDummyLoadPolicyDuringVOIPCalls(ULONG value) {
    Guarded([&](StateMachineOps& sm) { sm.SM_SetDummyLoadPolicyDuringVOIPCalls(value); });
}

void VoIPSMWrapper::SetCIDCircuitControlledByDummyBitOnlyFlag(ULONG value) {
    Guarded([&](StateMachineOps& sm) { sm.SM_SetCIDCircuitControlledByDummyBitOnlyFlag(value); });
}

void VoIPSMWrapper::SetLineStateConfirmationTimeInMs(ULONG value) {
    Guarded([&](StateMachineOps& sm) { sm.SM_SetLineStateConfirmationTimeInMs(value); });
}

void VoIPSMWrapper::ReportAgentRunning(ULONG running) {
    Guarded([&](StateMachineOps& sm) { sm.SM_ReportAgentRunning(running); });
}

void VoIPSMWrapper::SetSwapDetectorTimer(ULONG enable, ULONG intervalInMin) {
    Guarded([&](StateMachineOps& sm) { sm.SM_SetSwapDetectorTimer(enable, intervalInMin); });
}

void VoIPSMWrapper::UpdateCallFwEnDetectorPrm(const CallFwEnDetectorPrm* prm) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateCallFwEnDetectorPrm(prm); });
}

// The leading :: is needed because inside the class this method's name hides the type of the same
// name.
void VoIPSMWrapper::SWHookDetectorParams(const ::SWHookDetectorParams* prm) {
    Guarded([&](StateMachineOps& sm) { sm.SM_SWHookDetectorParams(prm); });
}

void VoIPSMWrapper::UpdateAmpPeakForCallSounds(ULONG value) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateAmpPeakForCallSounds(value); });
}

void VoIPSMWrapper::UpdateECParameters(const ECParams* prm) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateECParameters(prm); });
}

void VoIPSMWrapper::UpdateECTesterParameters(const ECTesterParams* prm) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateECTesterParameters(prm); });
}

void VoIPSMWrapper::UpdateCallerIDParams(const cidParams* prm) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdateCallerIDParams(prm); });
}

void VoIPSMWrapper::UpdateDebugSignalsParameters(const DebugSignalCfg* capture,
                                                 const DebugSignalCfg* playback, ULONG testMode,
                                                 ULONG digit) {
    Guarded([&](StateMachineOps& sm) {
        sm.SM_UpdateDebugSignalsParameters(capture, playback, testMode, digit);
    });
}

void VoIPSMWrapper::UpdatePlayBackAttenuation(float value) {
    Guarded([&](StateMachineOps& sm) { sm.SM_UpdatePlayBackAttenuation(value); });
}

ULONG VoIPSMWrapper::CaptureData(ULONG unitId, void* data, ULONG bytes) {
    // Zero is the answer without a machine, and a caller cannot tell it from a zero returned by
    // the machine itself.
    ULONG result = 0;
    Guarded([&](StateMachineOps& sm) { result = sm.SM_CaptureData(unitId, data, bytes); });
    return result;
}

ULONG VoIPSMWrapper::PlaybackData(ULONG unitId, const void* data, ULONG bytes) {
    ULONG result = 0;
    Guarded([&](StateMachineOps& sm) { result = sm.SM_PlaybackData(unitId, data, bytes); });
    return result;
}

void VoIPSMWrapper::InitProdTestExtFreqThreshold(const ProdTestThresholds* prm) {
    Guarded([&](StateMachineOps& sm) { sm.SM_InitProdTestExtFreqThreshold(prm); });
}

ULONG VoIPSMWrapper::SetStreamFormat(ULONG unitId, ULONG streamId, ULONG rate, ULONG playback) {
    ULONG result = 0;
    Guarded([&](StateMachineOps& sm) {
        result = sm.SM_SetStreamFormat(unitId, streamId, rate, playback);
    });
    return result;
}

void VoIPSMWrapper::GetVOIPModeAsDefault(ULONG* value) {
    Guarded([&](StateMachineOps& sm) {
        const ULONG result = sm.SM_GetVOIPModeAsDefault();
        // With a null pointer the operation still runs and is timed; only its result is dropped.
        if (value != nullptr) *value = result;
    });
}

BOOLEAN VoIPSMWrapper::GetSnapshot(SmSnapshot* snapshot) {
    // Clearing before the lock means the caller never reads stale fields, even when no machine
    // exists.
    if (snapshot != nullptr) *snapshot = SmSnapshot{};
    Lock();
    StateMachineOps* sm = pStateMachine;
    if (sm != nullptr && snapshot != nullptr) sm->SM_GetSnapshot(snapshot);
    Unlock();
    // Reports that a machine exists, so a null snapshot also gives TRUE although nothing was
    // filled.
    return sm != nullptr;
}
