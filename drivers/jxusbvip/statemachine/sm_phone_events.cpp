// Phone-side events: the pins' hook and line reports turned into confirmed
// states, the periodic jack-swap timer, keypad buttons and the PSTN calls
// presented by the ring detector.
#include "drivers/jxusbvip/statemachine/state_machine.h"

namespace {
// P2SM_ButtonPressed gives only these two codes a meaning of their own. It passes them and every
// other code on to SM2V_Button_Pressed.
constexpr ULONG kButtonAnswer = 16;
constexpr ULONG kButtonHangUp = 17;
}  // namespace

// Except on hardware type 4, each call is one count for the timers kept here, so their length in
// time depends on how often this is called. A report that differs from hookState must outlast
// hookTimeOut before SM_SetHookState receives it; a matching report in between goes through
// SM_ResetHookTimeOut instead.
void StateMachine::P2SM_SetHookState(ULONG hookStateIn) {
    if (hardwareType == 4) return;  // a USB phone: the hook pin means nothing
    SD_TRACE(6, "STATE_MACHINE: {P2SM_SetHookState} hookStateIn = %s  globalHwPatchTimeOut=%u",
             HookStateName(hookStateIn), globalHwPatchTimeOut);

    bool rejectExpired = false;
    bool wrongNumberExpired = false;
    // Both pauses count down whatever the pin reports. The outer test stops a pause that is
    // already 0 from being counted further, and the comparison is true only on the step from 1 to
    // 0, so each flag is raised in a single call.
    if (pauseAfterRejectTimeOut != 0) rejectExpired = --pauseAfterRejectTimeOut == 0;
    if (pauseAfterWrongOrOfflineNumberTimeOut != 0) {
        wrongNumberExpired = --pauseAfterWrongOrOfflineNumberTimeOut == 0;
    }

    if (hookStateIn == hookState) {
        if (rejectExpired) {
            SD_TRACE(0, "Reject Timeout Triggered. Updating phone state\n");
            SM_UpdatePhoneState();
        } else if (wrongNumberExpired) {
            SD_TRACE(0, "Wrong Or Offline Number Timeout Triggered. Updating phone state\n");
            SM_UpdatePhoneState();
        }
        if (bDummyBitHwPatch) {
            ++globalHwPatchTimeOut;
            // The equality test acts at the one step that reaches 10 and not at the counts above
            // it. A VoIP call that wants the dummy load skips the reset at that step.
            if (globalHwPatchTimeOut == 10) {
                if (phoneConnection == PC_VOIP && bConnectDummyLoadDuringVOIPCalls) {
                    SD_TRACE(0,
                             "STATE_MACHINE: {P2SM_SetHookState} Dummy bit will NOT be reset: "
                             "CONNECTION == VOIP, bConnectDummyLoadDuringVOIPCalls == TRUE\n");
                } else {
                    SD_TRACE(0,
                             "STATE_MACHINE: {P2SM_SetHookState} Switching off Dummy Bit "
                             "HwPatch=%u, hookTimeOut=%u",
                             bDummyBitHwPatch, hookTimeOut);
                    SM_HW_Patch(0, 10);
                }
            }
        }
        SM_ResetHookTimeOut();
    } else {
        SD_TRACE(0, "hookTimeOut = %u", hookTimeOut);
        // With hookTimeOut at 3, three differing reports bring it down to 0 and the fourth hands
        // the new state to SM_SetHookState. A non-zero result from there holds back the phone
        // update.
        if (hookTimeOut != 0) {
            --hookTimeOut;
            SD_TRACE(6, "STATE_MACHINE: {P2SM_SetHookState} JUMPING hookStateIn = %s HK=%u",
                     HookStateName(hookStateIn), hookTimeOut);
        } else if (SM_SetHookState(hookStateIn) == 0) {
            SM_UpdatePhoneState();
        }
    }

    // Forward watchdog: a PSTN call forwarded to VoIP that never got through.
    if (bCallFwPstnToVoip && hangupCallTimeOut != 0 && --hangupCallTimeOut == 0) {
        // The condition tests bCallFwPstnToVoip first, so hangupCallTimeOut runs down only while a
        // call is being forwarded, and only its step to 0 leads here.
        SD_TRACE(0,
                 "STATE_MACHINE: P2SM_SetHookState => Disable Dummy bit - HangUp Call Forward "
                 "after Voip destination failed");
        SM2V_HookState();
        SM_SetPstnLineOnHold(0);
        bCallFwPstnToVoip = 0;
        SM_SetCallPstnState(CS_Idle);
        // A softphone call that rang meanwhile ends here too: its ring with it.
        if (callVoipState == CS_IncomingCall || callVoipState == CS_CallOnHold) {
            SM2P_StopRingTone();
        }
        SM_SetCallVoipState(CS_Idle);
        // Comes last, so that the update finds the forward flag cleared and both calls idle.
        SM_UpdatePhoneState();
    }
}

// Cuts the off-hook debounce short, but only when one is under way. With globalHookTimeOut at 10,
// values from 1 to 9 show that the count has begun, while 10 shows that it has not; at 0 the next
// differing off-hook report confirms the state anyway.
void StateMachine::CheckForPossibleQuickOffHookConfirmation() {
    SD_TRACE(0, "CheckForPossibleQuickOffHookConfirmation()\n");
    if (hardwareType == 4 || hookState != HS_OnHook || hookTimeOut == 0 ||
        hookTimeOut >= globalHookTimeOut) {
        return;
    }
    hookTimeOut = 0;
    const ULONG reminder = SM_SetHookState(HS_OffHook);
    SD_TRACE(0, "CheckForPossibleQuickOffHookConfirmation(): Off-hook confirmed\n");
    if (reminder == 0) SM_UpdatePhoneState();
}

// lineStateConfirmationStart is the time of the first differing report, or 0 when no confirmation
// runs. With a period of 500 ms and a first report at 1000, the same state reported at 1499 still
// waits and at 1500 is accepted.
void StateMachine::P2SM_SetLineState(ULONG lineStateIn) {
    if (!(Caps() & kHwCapLinePresenceSense)) {
        // Without line sensing the line is always taken as present.
        if (lineState != LS_PstnLinePresent) SM_SetLineState(LS_PstnLinePresent);
        return;
    }
    // While the dialer dials, its own tones must not count as line changes.
    if (DialerRunning()) return;
    // While bSwapDetectorTester is set, a report equal to the current state goes through the
    // confirmation as well, so SM_SetLineState can be called for an unchanged line.
    if (lineStateIn == lineState && !bSwapDetectorTester) {
        lineStateConfirmationStart = 0;
        return;
    }
    const int64_t now = GetTimeInMs();
    if (lineStateConfirmationStart != 0) {
        if (lineStateIn == pendingLineState) {
            if (now - lineStateConfirmationStart >=
                static_cast<int64_t>(uLineStateConfirmationTime)) {
                SD_TRACE(0, "LINE STATE: New line state (%s) confirmed. Starting processing\n",
                         LineStateName(lineStateIn));
                lineStateConfirmationStart = 0;
                SM_SetLineState(lineStateIn);
            }
            return;
        }
        // A report other than the pending one discards the time gathered so far. Control then
        // falls through and starts a full period for the new state.
        SD_TRACE(0,
                 "LINE STATE: Resetting Line counter - due to line status jitter "
                 "--------------------------");
    }
    SD_TRACE(0,
             "LINE STATE: New line state reported by HW (%s). Starting %u ms confirmation "
             "period\n",
             LineStateName(lineStateIn), uLineStateConfirmationTime);
    // A clock reading of 0 is stored as 1, because 0 means that no confirmation is running.
    lineStateConfirmationStart = now != 0 ? now : 1;
    pendingLineState = lineStateIn;
}

void StateMachine::P2SM_TimerSwapDetectorTest() {
    if (!SwapSwitchingAllowed() || !bSwapDetectorTimerEnable || !bAgentConnectedToVoip) return;
    if (hookState == HS_OffHook || callVoipState != CS_Idle || callPstnState != CS_Idle) {
        // Reloading here makes the test wait for a whole interval without calls and with the
        // handset down. With an interval of 3, three such calls count 2, 1, 0, and the third
        // starts the test and reloads the counter.
        uSwapDetectorTimerCounter = uSwapDetectorTimerInterval;
        return;
    }
    if (uSwapDetectorTimerCounter != 0) {
        --uSwapDetectorTimerCounter;
        SD_TRACE(6, "LINE STATE: P2SM_TimerSwapDetectorTest uSwapDetectorTimerCounter = %u",
                 uSwapDetectorTimerCounter);
    }
    if (uSwapDetectorTimerCounter == 0) {
        SD_TRACE(0, "LINE STATE: P2SM_TimerSwapDetectorTest start swap test !!!!");
        setHW_StartSwapDetection();
        uSwapDetectorTimerCounter = uSwapDetectorTimerInterval;
    }
}

void StateMachine::P2SM_ButtonPressed(ULONG button) {
    if (button == kButtonAnswer) {
        if (callVoipState == CS_IncomingCall) {
            SendControlEventToMonitor(CET_LOCAL_CALL_STARTED);
            SM2P_StopRingTone();
            SM_SetCallVoipState(CS_ActiveCall);
            SM2V_Call_Answer_VOIP();
        }
    } else if (button == kButtonHangUp) {
        SendControlEventToMonitor(CET_LOCAL_CALL_ENDED);
        // The ring has to be judged before the VoIP state is set to idle below, since this test
        // reads that state.
        if (callVoipState == CS_IncomingCall) SM2P_StopRingTone();
        SM_SetCallPstnState(CS_Idle);
        SM_SetCallVoipState(CS_Idle);
    }
    SM2V_Button_Pressed(button);
}

void StateMachine::P2SM_IncomingPSTNCall() {
    SD_TRACE(0, "STATE_MACHINE: P2SM_IncomingPSTNCall = %s", CallStateName(callPstnState));
    // Once a report has moved the state off idle, repeated reports of the same call end here.
    if (callPstnState != CS_Idle) return;
    switch (eIVRState) {
        case IVRS_IDLE:
            SM_SetCallPstnState(CS_IncomingCall);
            // On any other connection the call simply stays at CS_IncomingCall. On VoIP it also
            // stays there when the handset is off hook while a softphone call is ringing or being
            // dialled, as neither branch below matches.
            if (phoneConnection != PC_VOIP) break;
            if (hookState == HS_OffHook &&
                (callVoipState == CS_Idle || callVoipState == CS_ActiveCall ||
                 callVoipState == CS_CallOnHold)) {
                SD_TRACE(0, "STATE_MACHINE: P2SM_IncomingPSTNCall call waiting");
                SM_SetCallPstnState(CS_CallWaiting);
                SM2P_StartPstnCallWaitingTone();
            } else if (hookState == HS_OnHook &&
                       (callVoipState == CS_Idle || callVoipState == CS_ActiveCall)) {
                SM_SetPhoneConnection(PC_PSTN);  // the phone rings from the line
            } else if (hookState == HS_OnHook &&
                       (callVoipState == CS_IncomingCall || callVoipState == CS_OutgoingCall ||
                        callVoipState == CS_CallOnHold)) {
                SD_TRACE(0, "STATE_MACHINE: P2SM_IncomingPSTNCall call waiting");
                // With the handset down the call is only marked as waiting; no tone is started.
                SM_SetCallPstnState(CS_CallWaiting);
            }
            break;
        case IVRS_LOCAL_TAM:
        case IVRS_RECORDING_REMINDER_MESSAGE:
        case IVRS_PLAYING_REMINDER:
            SM_SetCallPstnState(CS_CallWaiting);
            break;
        default:  // IVRS_PSTN_CALL, IVRS_VOIP_CALL
            // The PSTN state stays idle, so a later report is examined afresh by the IVR state of
            // that moment.
            break;
    }
}

void StateMachine::P2SM_IncomingPSTNCallCancelled() {
    SD_TRACE(0, "STATE_MACHINE: P2SM_IncomingPSTNCallCancelled = %s", CallStateName(callPstnState));
    if (callPstnState != CS_IncomingCall && callPstnState != CS_CallWaiting) return;
    // This must precede the change to idle, which would hide that the call was waiting. It also
    // runs for waiting calls that never started a tone, such as those that arrived during
    // IVRS_LOCAL_TAM.
    if (callPstnState == CS_CallWaiting) SM2P_StopCallWaitingTone();
    SM_SetCallPstnState(CS_Idle);
    // Takes back the switch to PC_PSTN made for a call that arrived with the handset down. Off
    // hook, or during an IVR session, the connection stays as it is.
    if (eIVRState == IVRS_IDLE && hookState == HS_OnHook) {
        SM2P_SetPhoneConnection(DefaultPhoneConnection());
    }
}
