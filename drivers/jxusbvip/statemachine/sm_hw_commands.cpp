// Commands to the hardware: the SM2P_ layer keeps the "requested" flags so
// that repeated requests do nothing; the setHW_ layer sets the flags the
// tick's playback chain reads and calls the HWCardInterface callbacks. Also
// the state accessors and the jack-swap check on the swap switch.
#include "drivers/jxusbvip/dsp/caller_id.h"
#include "drivers/jxusbvip/dsp/dtmf_detector_envelope.h"
#include "drivers/jxusbvip/dsp/sw_off_hook_on_ring_det.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"

// The masked value is compared with the whole mask, so if the mask has several bits a card that
// reports just some of them does not qualify.
bool StateMachine::HwCanSwapJacks() const {
    return (Caps() & kHwCapSwapJacks) == kHwCapSwapJacks;
}

// Swapping is refused while the phone connection is frozen, because the check works the swap
// switch and may set the connection again afterwards.
bool StateMachine::SwapSwitchingAllowed() const {
    return HwCanSwapJacks() && !pHWCardInterface->bDisableSwapDetection && !bFreezePhoneConnection;
}

// ---- Accessors ----

ULONG StateMachine::SM2P_GetHookState() {
    SD_TRACE(6, "STATE_MACHINE: {SM2P_GetHookState} %s", HookStateName(hookState));
    return hookState;
}

ULONG StateMachine::SM2P_GetLineState() {
    SD_TRACE(6, "STATE_MACHINE: {SM2P_GetLineState} %s", LineStateName(lineState));
    return lineState;
}

ULONG StateMachine::SM2P_GetPhoneConnection() {
    SD_TRACE(6, "STATE_MACHINE: {SM2P_GetPhoneConnection} %s",
             PhoneConnectionName(phoneConnection));
    return phoneConnection;
}

ULONG StateMachine::SM2P_GetCallVoipState() {
    SD_TRACE(6, "STATE_MACHINE: {SM2P_GetCallVoipState} %s", CallStateName(callVoipState));
    return callVoipState;
}

ULONG StateMachine::SM2P_GetCallPstnState() {
    SD_TRACE(6, "STATE_MACHINE: {SM2P_GetCallPstnState} %s", CallStateName(callPstnState));
    return callPstnState;
}

ULONG StateMachine::SM2P_GetPstnLineOnHold() {
    SD_TRACE(6, "STATE_MACHINE: {SM2P_GetPstnLineOnHold} %u", pstnLineOnHold);
    return pstnLineOnHold;
}

ULONG StateMachine::SM2P_GetCallFwInProcess() {
    // The two directions have separate flags; callers such as the switch and hold commands just
    // need to know whether either is running.
    const ULONG inProcess = (bCallFwVoipToPstn || bCallFwPstnToVoip) ? 1 : 0;
    SD_TRACE(6, "STATE_MACHINE: {SM2P_GetCallFwInProcess} %u", inProcess);
    return inProcess;
}

ULONG StateMachine::SM2P_GetDummyBitHwPatch() {
    SD_TRACE(6, "STATE_MACHINE: {SM2P_GetDummyBitHwPatch} %u", bDummyBitHwPatch);
    return bDummyBitHwPatch;
}

// ---- SM2P_ commands ----

void StateMachine::SM2P_SetPhoneConnection(ULONG pc) {
    // The test comes before the field is written, so a frozen connection changes neither
    // phoneConnection nor the hardware, and the two stay in step.
    if (bFreezePhoneConnection) {
        SD_TRACE(0, "STATE_MACHINE: SM2P_SetPhoneConnection - Freeze PhoneConnection Change");
        return;
    }
    const char* name = pc == PC_VOIP                 ? "VOIP"
                       : pc == PC_PSTN               ? "PSTN"
                       : pc == PC_PSTN_FULL_SAMPLING ? "PSTN FULL SAMPLING"
                                                     : "UNKNOWN";
    SD_TRACE(0, "SM2P_SetPhoneConnection:  %s\n", name);
    // Full sampling is a hardware mode of the PSTN connection and not a connection of its own. The
    // field keeps PC_PSTN, so tests for PC_PSTN elsewhere hold in both modes, while the hardware
    // call below gets the mode that was asked for.
    phoneConnection = pc == PC_PSTN_FULL_SAMPLING ? static_cast<ULONG>(PC_PSTN) : pc;
    setHW_PhoneConnection(pc);
    // The value depends on the requested mode and not on the stored one: plain PSTN gives 0, while
    // VoIP and full sampling give 1. With the dummy-bit-only setting the detector is switched in
    // setHW_PstnLineOnHold instead.
    if (!bCIDCircuitControlledByDummyBitOnly && hardwareType == 1) {
        highImpedance = pc == PC_PSTN ? 0 : 1;
        if (pDtmfDetector) GoerDtmfDet_SetHighImpedanceAlgorithm(pDtmfDetector, highImpedance);
    }
}

void StateMachine::SM2P_StartRingTone() {
    if (bRequestedRingTone) return;
    SD_TRACE(0, "STATE_MACHINE: SM2P_StartRingTone");
    // The start of ringing is used as the moment to test for swapped jacks. This call just arms
    // the check; setHW_CheckSwapDetection carries it out.
    if (SwapSwitchingAllowed() && bAgentConnectedToVoip) {
        SD_TRACE(0, "SM2P_StartRingTone: check Swap");
        setHW_StartSwapDetection();
    }
    setHW_RingStart();
    // The hook timeout is zero while the telephone rings and gets its configured value back in
    // SM2P_StopRingTone. Both places store the value first and then call SM_ResetHookTimeOut.
    globalHookTimeOut = 0;
    bRequestedRingTone = 1;
    SM_ResetHookTimeOut();
}

void StateMachine::SM2P_StopRingTone() {
    // Hardware type 4 gets the stop callback on each call, whether or not a ring was requested,
    // and skips the cadence flags and the hook timeout.
    if (hardwareType == 4) {
        SD_TRACE(0, "STATE_MACHINE: SM2P_StopRingTone, USB phone");
        HwDo(&HWCardInterface::HW_RingStop);
    } else if (bRequestedRingTone) {
        SD_TRACE(0, "STATE_MACHINE: SM2P_StopRingTone");
        setHW_RingStop();
        // A configured value of zero means that none was set, and 100 is used in its place.
        globalHookTimeOut = configuredHookTimeOut ? configuredHookTimeOut : 100;
        bRequestedRingTone = 0;
        SM_ResetHookTimeOut();
    }
    // This is outside the branches, so the end of the ring sequence is reported even when there
    // was no ring to stop.
    HwDo(&HWCardInterface::HW_RingSequenceEnded);
}

void StateMachine::SM2P_StartDialTone() {
    if (bRequestedDialTone) return;
    SD_TRACE(0, "STATE_MACHINE: SM2P_StartDialTone");
    bRequestedDialTone = 1;
    setHW_StartDialTone();
}

void StateMachine::SM2P_StopDialTone() {
    // P2SM_DTMF_Detected calls this for each key. The early return matters because
    // setHW_StopDialTone also ends the two other tones and resets the hang-up timeout, which a key
    // without a dial tone must not do here.
    if (!bRequestedDialTone) return;
    SD_TRACE(0, "STATE_MACHINE: SM2P_StopDialTone");
    bRequestedDialTone = 0;
    setHW_StopDialTone();
}

void StateMachine::SM2P_StartPstnCallWaitingTone() {
    // One flag serves both the PSTN and the VoIP waiting tone. A second request of either kind is
    // ignored until SM2P_StopCallWaitingTone has cleared it.
    if (bRequestedCallWaitingTone) return;
    SD_TRACE(0, "STATE_MACHINE: SM2P_StartPstnCallWaitingTone");
    bRequestedCallWaitingTone = 1;
    setHW_StartPstnCallWaitingTone();
}

void StateMachine::SM2P_StartVoipCallWaitingTone() {
    if (bRequestedCallWaitingTone) return;
    SD_TRACE(0, "STATE_MACHINE: SM2P_StartVoipCallWaitingTone");
    bRequestedCallWaitingTone = 1;
    setHW_StartVoipCallWaitingTone();
    // The tone is mixed into the line audio.
    if (phoneConnection == PC_PSTN) SM_SetPhoneConnection(PC_PSTN_FULL_SAMPLING);
}

void StateMachine::SM2P_StopCallWaitingTone() {
    if (!bRequestedCallWaitingTone) return;
    SD_TRACE(0, "STATE_MACHINE: SM2P_StopCallWaitingTone");
    bRequestedCallWaitingTone = 0;
    setHW_StopCallWaitingTone();
    // phoneConnection reads PC_PSTN under full sampling too, so this condition also holds in the
    // mode that the VoIP waiting tone switched on, and the line goes back to plain PSTN.
    if (phoneConnection == PC_PSTN) SM_SetPhoneConnection(PC_PSTN);
}

// ---- setHW_ commands ----

void StateMachine::setHW_PhoneConnection(ULONG pc) {
    // During a swap check the hardware is left alone, although the caller has already stored the
    // new connection in phoneConnection. setHW_CheckSwapDetection sets a VoIP connection again
    // once the switch is released.
    if (bSwapSwitchOn) return;
    SD_TRACE(0, "STATE_MACHINE: setHW_PhoneConnection");
    HwDo(&HWCardInterface::HW_SetPhoneConnection, pc);
}

void StateMachine::setHW_PstnLineOnHold(ULONG on) {
    SD_TRACE(6, "STATE_MACHINE: setHW_PstnLineOnHold = %u\n", on);
    HwDo(&HWCardInterface::HW_SimulateCentralOffice, on);
    // With this setting the detector follows the hold state of the line: held means the
    // full-signal mode, released the weak-signal mode. Otherwise SM2P_SetPhoneConnection chooses
    // the mode.
    if (bCIDCircuitControlledByDummyBitOnly && pDtmfDetector) {
        SD_TRACE(0, "STATE_MACHINE: setHW_PstnLineOnHold. Setting DTMF Detector mode: %s\n",
                 on ? "Full Signal" : "Weak Signal");
        GoerDtmfDet_SetHighImpedanceAlgorithm(pDtmfDetector, on);
    }
}

void StateMachine::setCIDType1TransmissionMode(ULONG on) {
    SD_TRACE(0, "STATE_MACHINE: setCIDType1TransmissionMode = %u\n", on);
    HwDo(&HWCardInterface::HW_SetCIDType1TransmissionMode, on);
}

void StateMachine::setHW_DC_State(ULONG high) {
    SD_TRACE(6, "STATE_MACHINE: HW_SetDC_State = %u\n", high);
    // The callback takes 2 for the high state and 1 for the low one, so the argument must not be
    // passed on as it is.
    HwDo(&HWCardInterface::HW_SetDC_State, high ? 2 : 1);
}

void StateMachine::setHW_RingStart() {
    SD_TRACE(0, "STATE_MACHINE: HW_RingStart\n");
    bRingActive = 1;
    resetValueForIncomingVoipCall();
    // Sent in the pause after the first ring.
    if (pCallerID) GenerateCallerIdType1Buffer(pCallerID, PROCESS_SAMPLE_RATE);
    // The detector starts afresh with each ring, so nothing it gathered during an earlier one
    // counts towards this one.
    if (pHookOffOnRingDetector != nullptr) pHookOffOnRingDetector->Reset();
    // The cadence and the HW_RingStart callback come from ringTone_Control in the tick.
}

void StateMachine::setHW_RingStop() {
    SD_TRACE(0, "STATE_MACHINE: HW_RingStop\n");
    bRingActive = 0;
    bRingOnCadence = 0;
    HwDo(&HWCardInterface::HW_RingStop);
    // A PSTN call on hold keeps its transmission mode when the ringing ends, and hardware type 1
    // is not switched here at all.
    if (callPstnState != CS_CallOnHold && hardwareType != 1) setCIDType1TransmissionMode(0);
}

void StateMachine::setHW_StartDialTone() {
    SD_TRACE(0, "STATE_MACHINE: setHW_StartDialTone\n");
    bDialToneOn = 1;
    // Only one of the three tones should sound, so the dial tone ends the two error tones. Both
    // stop calls also set the hang-up timeout to 0.
    stopUserOffLineTone();
    stopUnknownNumberTone();
}

void StateMachine::setHW_StopDialTone() {
    SD_TRACE(0, "STATE_MACHINE: setHW_StopDialTone\n");
    bDialToneOn = 0;
    stopUserOffLineTone();
    stopUnknownNumberTone();
}

void StateMachine::setHW_StartPstnCallWaitingTone() {
    SD_TRACE(0, "STATE_MACHINE: setHW_StartPstnCallWaitingTone\n");
    bPstnCallWaitingToneOn = 1;
    ResetCallWaitingCycle();
}

void StateMachine::setHW_StartVoipCallWaitingTone() {
    SD_TRACE(0, "STATE_MACHINE: setHW_StartVoipCallWaitingTone\n");
    bVoipCallWaitingToneOn = 1;
    // Caller ID is marked as pending for a waiting VoIP call and not for a PSTN one. Stopping the
    // tone clears the mark, so it cannot carry over to the next call.
    bCallerIdForWaitingCallPending = 1;
    ResetCallWaitingCycle();
}

void StateMachine::setHW_StopCallWaitingTone() {
    SD_TRACE(0, "STATE_MACHINE: setHW_StopCallWaitingTone\n");
    bPstnCallWaitingToneOn = 0;
    bVoipCallWaitingToneOn = 0;
    bCallerIdForWaitingCallPending = 0;
    ResetCallWaitingCycle();
}

// Nothing is switched here. The full countdown is what tells setHW_CheckSwapDetection that the
// check is new and that the swap switch has yet to be turned on.
void StateMachine::setHW_StartSwapDetection() {
    SD_TRACE(0, "STATE_MACHINE: setHW_StartSwapDetection\n");
    bSwapDetectionDone = 0;
    bSwapStatus = 0;
    swapCheckCountdown = kSmSwapCheckTicks;
}

// Meant to be called repeatedly, one step per call. The first step turns the switch on, the
// following ones wait, and the last reads the detector and releases the switch. With a countdown
// of 3 the calls leave 2, 1 and 0, and the fourth reads the result.
void StateMachine::setHW_CheckSwapDetection() {
    if (!HwCanSwapJacks() || bSwapDetectionDone) return;
    if (swapCheckCountdown != 0) {
        if (swapCheckCountdown == kSmSwapCheckTicks && pHWCardInterface &&
            pHWCardInterface->pHWContext) {
            // The flag is set before the hardware call, so setHW_PhoneConnection is blocked for as
            // long as the switch is on.
            bSwapSwitchOn = 1;
            HwDo(&HWCardInterface::HW_SetSwapSwitch, 1);
            SD_TRACE(0, "STATE_MACHINE: HW_SetSwapSwitch ON");
            SM_HW_Patch(0, 10);
        }
        --swapCheckCountdown;
        SD_TRACE(0, "STATE_MACHINE: setHW_CheckSwapDetection %u", swapCheckCountdown);
        return;
    }
    SD_TRACE(0, "STATE_MACHINE: setHW_CheckSwapDetection Finished %u", swapCheckCountdown);
    bSwapStatus = HwGet(&HWCardInterface::HW_GetSwapDetector);
    SD_TRACE(0, "STATE_MACHINE: bSwapStatus %u", bSwapStatus);
    if (bSwapStatus) {
        SD_TRACE(0, "STATE_MACHINE: Pop up that lines are swapped !!!!");
        // The check is marked as finished before the report goes out, and a further call then
        // returns at the top until setHW_StartSwapDetection arms it again.
        bSwapDetectionDone = 1;
        SM2V_Jack_Swap();
    } else {
        bSwapDetectionDone = 1;
        SD_TRACE(0, "STATE_MACHINE: Lines are ok !!!!");
    }
    // This must be cleared before the connection is set below, because setHW_PhoneConnection
    // returns at once while it is set.
    bSwapSwitchOn = 0;
    HwDo(&HWCardInterface::HW_SetSwapSwitch, 0);
    SD_TRACE(0, "STATE_MACHINE: HW_SetSwapSwitch OFF");
    // The hardware returns to PSTN when the swap switch is released.
    if (SM2P_GetPhoneConnection() == PC_VOIP) {
        SD_TRACE(0, "STATE_MACHINE: PATCH for HW Driver returning HW to VOIP instead of PSTN");
        setHW_PhoneConnection(PC_VOIP);
    }
}

// ---- Tone flags, retrain requests and per-call values used by the rules above ----

void StateMachine::startUnknownNumberTone() {
    bUnknownNumberToneOn = 1;
    unknownNumberTonePosition = 0;
    // An error tone starts the hang-up timeout, and stopping the tone sets it back to 0. The
    // user-off-line tone works in the same way and shares that timeout.
    SM_ResetHangupCallTimeOut(3000);
}

void StateMachine::stopUnknownNumberTone() {
    bUnknownNumberToneOn = 0;
    SM_ResetHangupCallTimeOut(0);
}

void StateMachine::startUserOffLineTone() {
    bUserOffLineToneOn = 1;
    userOffLineTonePosition = 0;
    SM_ResetHangupCallTimeOut(3000);
}

void StateMachine::stopUserOffLineTone() {
    bUserOffLineToneOn = 0;
    SM_ResetHangupCallTimeOut(0);
}

void StateMachine::ECRetrainNeeded(ULONG ms) {
    SD_TRACE(0, "STATE_MACHINE: {ECRetrainNeeded} timeToWaitBeforeActivation = %u", ms / 10);
    StopEchoCanceller();
    bEcRestartPending = 1;
    // The wait is counted in steps of ten milliseconds and rounded down: 255 gives 25, and a value
    // below 10 gives no wait.
    timeToWaitBeforeActivation = ms / 10;
}

void StateMachine::resetValueForIncomingPstnCall() {
    nofPstnRingToneExecuted = 0;
    bPstnRinging = 0;
    P2SM_IncomingPSTNCallCancelled();
}
