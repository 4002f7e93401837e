// The line's supervision and the test signals in the state machine: the
// energy detector (a forwarded call gone silent), the busy and dial-tone
// detector (the far end hung up), their resets at call events, and the
// test-signal injector in both directions of the voice path.
#include "drivers/jxusbvip/dsp/busy_detector.h"
#include "drivers/jxusbvip/dsp/debug_signals.h"
#include "drivers/jxusbvip/dsp/en_detector.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"

// Watches the captured and played samples for a call that has gone dead, and can replace either
// stream with a test signal. The silence, busy and dial-tone verdicts meet in bHangUpRequested,
// which SM_OnInterrupt acts on at the end of the tick, then clears along with the detectors'
// state. In that tick the capture is replaced before the echo canceller, and SuperviseCapture runs
// after it. Each detector or injector may be null, and its part is then skipped.
void StateMachine::ResetActivityDetector() {
    if (pEnergyDetector != nullptr) EnDetector_ClearIdleTime(pEnergyDetector);
}

void StateMachine::ResetBusyDetectorState() {
    if (pBusyDetector != nullptr) ResetBusyDetector(pBusyDetector);
}

void StateMachine::ResetEnergyDetector(ULONG leaveMessageMode) {
    if (pEnergyDetector != nullptr) {
        EnDetector_Reset(pEnergyDetector, PROCESS_SAMPLE_RATE, leaveMessageMode);
    }
}

// Both call-state setters pass their new state here, so the last call decides. When a conference
// drops its PSTN party, setCallVoipState(CS_ActiveCall) puts the threshold back to 0.
void StateMachine::SelectBusyThreshold(ULONG callState) {
    if (pBusyDetector != nullptr) {
        setBusyDetectorEnergyThresh(pBusyDetector, callState == CS_ConferenceCall ? 1 : 0);
    }
}

void StateMachine::SuperviseCapture(const int16_t* processed, ULONG n) {
    // The silence check: a forwarded call, or a caller leaving a message.
    const bool leavingMessage =
        (eIVRState == IVRS_LOCAL_TAM || eIVRState == IVRS_PSTN_CALL) && bLeaveMessageMode == 1;
    if (pEnergyDetector != nullptr && (SM2P_GetCallFwInProcess() || leavingMessage)) {
        // This verdict replaces the flag's old value, and a nonzero one skips the busy check
        // below.
        bHangUpRequested = static_cast<ULONG>(
            TestCaptureEnergy(pEnergyDetector, processed, n, PROCESS_SAMPLE_RATE));
        if (bHangUpRequested) SD_TRACE(0, "SILENCE DETECTED in the captured samples\n");
    }
    // The busy and dial-tone check on an answered PSTN call.
    if (pBusyDetector != nullptr && !bHangUpRequested && !(bCallFwVoipToPstn && bAttachPstnLine) &&
        phoneConnection != PC_VOIP &&
        (callPstnState == CS_ActiveCall || callPstnState == CS_ConferenceCall)) {
        ProcessBusyDetector(pBusyDetector, processed, static_cast<uint16_t>(n));
        const bool busy = getBusyDetectorBusyState(pBusyDetector) != 0;
        const bool dialTone = getBusyDetectorDialToneState(pBusyDetector) != 0;
        if (busy) SD_TRACE(0, "BUSY SIGNAL DETECTED in the captured samples\n");
        if (dialTone) SD_TRACE(0, "DIALTONE SIGNAL DETECTED in the captured samples\n");
        // The flag was zero on entry to this block, so the plain assignment cannot lose a silence
        // verdict.
        bHangUpRequested = busy || dialTone;
    }
}

// Unlike the capture check, this one covers forwarded calls only, not a caller leaving a message.
// A request already raised is left standing.
void StateMachine::SupervisePlayback(const int16_t* block, ULONG count) {
    if (pEnergyDetector == nullptr || !SM2P_GetCallFwInProcess() || bHangUpRequested) return;
    if (TestPlaybackEnergy(pEnergyDetector, block, count, PROCESS_SAMPLE_RATE)) {
        SD_TRACE(0, "SILENCE DETECTED in the samples about to be written to DMA");
        bHangUpRequested = 1;
    }
}

// The recorder gets the block only when it was replaced; its length is in bytes, so 96 samples are
// sent as 192.
void StateMachine::InjectCaptureSignal(int16_t* converted, ULONG n) {
    if (pDebSig != nullptr && DebugSignals_OverrideCapture(pDebSig, converted, n)) {
        SmRecorderSend("SMPOCAP", converted, n * sizeof(int16_t));
    }
}

void StateMachine::InjectPlaybackSignal(int16_t* block, ULONG count) {
    if (pDebSig != nullptr &&
        DebugSignals_OverridePlayback(pDebSig, block, count, pDtmfGenerator)) {
        SmRecorderSend("SMPOPLY", block, count * sizeof(int16_t));
    }
}

void StateMachine::EndPlaybackSignal() {
    if (pDebSig != nullptr) pDebSig->playbackCfg.enabled = 0;
}

// The signal plays until EndPlaybackSignal, which SM_OnInterrupt calls when testSignalCountdown
// runs out.
void StateMachine::StartPlaybackSignal(ULONG type, ULONG amplitude, ULONG frequency) {
    if (pDebSig == nullptr) return;
    pDebSig->playbackCfg.signalType = type;
    pDebSig->playbackCfg.sinAmp = amplitude;
    pDebSig->playbackCfg.sinFreq = frequency;
    pDebSig->playbackCfg.enabled = 1;
}

// Shares the enabled flag with StartPlaybackSignal, so switching the digit off also ends a signal
// started there.
void StateMachine::ContinuousDtmfSignal(ULONG on, char digit) {
    if (pDebSig == nullptr) return;
    if (on) {
        pDebSig->playbackCfg.signalType = kDebugSignalDtmf;
        pDebSig->dtmfDigit = static_cast<UCHAR>(digit);
        pDebSig->playbackCfg.enabled = 1;
    } else {
        pDebSig->playbackCfg.enabled = 0;
    }
}
