// Hook, line, call and phone-connection states: the setters that change them
// and SM_UpdatePhoneState, the rule that decides tones, ringing and the
// connection after a confirmed hook change or a call event.
#include <cstring>

#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

namespace {
// Event codes for SendReminderMessage, sent from SM_SetHookState. The first carries the recorded
// file's name with its NUL; the other two carry no data.
constexpr ULONG kReminderRecorded = 4;
constexpr ULONG kReminderRingAnswered = 5;
constexpr ULONG kReminderPlaybackHungUp = 6;
}  // namespace

// Reloads the countdown from globalHookTimeOut, so a new value there takes effect only at the next
// call of this method.
void StateMachine::SM_ResetHookTimeOut() {
    hookTimeOut = globalHookTimeOut;
    SD_TRACE(6, "SM_ResetHookTimeOut globalHookTimeOut = %u", globalHookTimeOut);
}

void StateMachine::SM_ResetHangupCallTimeOut(ULONG ticks) {
    hangupCallTimeOut = ticks;
    SD_TRACE(0, "STATE_MACHINE: SM_ResetHangupCallTimeOut hangupCallTimeOut=%u", ticks);
}

void StateMachine::SM_ResetPauseAfterRejectTimeOut(ULONG ticks) {
    pauseAfterRejectTimeOut = ticks;
    SD_TRACE(0, "STATE_MACHINE: SM_ResetPauseAfterRejectTimeOut TimeOut=%u", ticks);
}

void StateMachine::SM_ResetPauseAfterWrongOrOfflineNumberTimeOut(ULONG ticks) {
    pauseAfterWrongOrOfflineNumberTimeOut = ticks;
    SD_TRACE(0, "STATE_MACHINE: SM_ResetPauseAfterWrongOrOfflineNumberTimeOut TimeOut=%u", ticks);
}

// Setting the current state again does nothing, so the clean-up below runs only on a real change
// to idle. A bStartIVROnPlayback left set would make the next SM_StartPlaybackStream start a
// session, and a stale bReminderRing would make the next off-hook play a reminder.
void StateMachine::SM_SetIVRState(ULONG state) {
    if (state == eIVRState) return;
    SD_TRACE(0, "IVR state changed %u -> %u\n", eIVRState, state);
    eIVRState = state;
    if (state == IVRS_IDLE) {
        bStartIVROnPlayback = 0;
        bReminderRing = 0;
        bRecordingBegan = 0;
    }
}

// Callers check eIVRState first, since the terminate message is sent even when no session runs.
// Going idle clears bReminderRing and bRecordingBegan, so a caller that needs them must read them
// before this call.
void StateMachine::EndIvrSession() {
    SM_SetIVRState(IVRS_IDLE);
    SendIVRMessage(IVR_TERMINATE, IVR_CX_NOTICE, 0, nullptr, 0, 0);
    ResetEnergyDetector(0);
    bLeaveMessageMode = 0;
}

// The guarded way to change the connection: it applies the line-presence rule, drops repeated
// requests, starts a jack-swap check where one is due, and only then calls
// SM2P_SetPhoneConnection. The hook time-out restarts even when the request is dropped.
void StateMachine::SM_SetPhoneConnection(ULONG pc) {
    SD_TRACE(0, "SM_SetPhoneConnection: HW=%u , Change=%u\n", phoneConnection, pc);
    SM_ResetHookTimeOut();
    // The swap test is exempt because it selects PC_PSTN while the line still counts as absent.
    // Without the exemption SM_SetHookState's request would be turned back into PC_VOIP and the
    // test could not run.
    if ((Caps() & kHwCapLinePresenceSense) && lineState == LS_PstnLineNotPresent &&
        !bSwapDetectorTester) {
        SD_TRACE(0, "SM_SetPhoneConnection: Pstn Line not Present -> LINE IS VOIP ONLY");
        pc = PC_VOIP;
    }
    // A request for PC_PSTN is always carried out.
    if (phoneConnection == pc && pc != PC_PSTN) return;
    // A line seen in PSTN mode should still be seen after the switch to VoIP if the jacks are
    // right. On hook the hardware check is started; off hook the flag makes the next
    // SM_SetLineState compare the old and new line states.
    if (SwapSwitchingAllowed() && bAgentConnectedToVoip && pc == PC_VOIP &&
        lineState == LS_PstnLinePresent && !bSwapDetectorTester) {
        SD_TRACE(0, "SM_SetPhoneConnection: (Switch PSTN -> Voip) => Line present in PSTN mode");
        if (hookState == HS_OnHook) {
            SD_TRACE(0, "SM_SetPhoneConnection: On Hook => Start Swap Detector");
            setHW_StartSwapDetection();
        } else {
            SD_TRACE(0, "SM_SetPhoneConnection: Off Hook & bSwapDetectorTester=TRUE");
            bSwapDetectorTester = 1;
        }
    }
    // This runs before the switch, while the line is free: a PSTN call in any state other than
    // idle skips it, because the patch drives the same hold control as a call does.
    if (hookState == HS_OnHook && callPstnState == CS_Idle && bSwapDetectionDone) {
        SD_TRACE(0, "SM_SetPhoneConnection. On Hook. About to set dummy bit for 100 ms\n");
        SM_HW_Patch(1, 0);
    }
    SM2P_SetPhoneConnection(pc);
    SM2V_PhoneConnection();
}

// Any connection other than PC_VOIP, PC_PSTN_FULL_SAMPLING included, goes to PC_VOIP. The request
// for PC_PSTN may still end as PC_VOIP when the line is absent, so the state update afterwards
// works from phoneConnection and not from the request.
void StateMachine::SM_AlternatePhoneConnection() {
    if (phoneConnection != PC_VOIP) {
        SD_TRACE(0, "STATE_MACHINE:  SM_SetPhoneConnection PC_VOIP\n");
        SM_SetPhoneConnection(PC_VOIP);
    } else {
        SD_TRACE(0, "STATE_MACHINE:  SM_SetPhoneConnection PC_PSTN\n");
        SM_SetPhoneConnection(PC_PSTN);
    }
    SM_UpdatePhoneState();
}

// Returns 1 only when lifting the handset answers a reminder ring, otherwise 0. While a swap test
// is pending the change is dropped entirely: hookState keeps its old value and nobody is notified.
ULONG StateMachine::SM_SetHookState(ULONG hook) {
    if (bSwapDetectorTester) return 0;
    ULONG result = 0;
    SD_TRACE(0, "STATE_MACHINE: {SM_SetHookState} %s", HookStateName(hook));
    // Hanging up ends these sessions and releases the line. IVRS_VOIP_CALL is not among them, so a
    // session in that state outlives the on-hook.
    if (hook == HS_OnHook &&
        (eIVRState == IVRS_LOCAL_TAM || eIVRState == IVRS_PSTN_CALL ||
         eIVRState == IVRS_RECORDING_REMINDER_MESSAGE || eIVRState == IVRS_PLAYING_REMINDER)) {
        // The reminder messages have to go out before EndIvrSession, which clears the two flags
        // tested here.
        if (eIVRState == IVRS_RECORDING_REMINDER_MESSAGE) {
            SD_TRACE(0, "HOOK ON in IVRS_RECORDING_REMINDER_MESSAGE mode. bRecordingBegan = %u\n",
                     bRecordingBegan);
            if (bRecordingBegan) {
                SendReminderMessage(kReminderRecorded, recordedMessageFileName,
                                    static_cast<ULONG>(std::strlen(recordedMessageFileName) + 1));
            }
        } else if (eIVRState == IVRS_PLAYING_REMINDER && bReminderRing) {
            SendReminderMessage(kReminderPlaybackHungUp, nullptr, 0);
        }
        EndIvrSession();
        SM_SetPstnLineOnHold(0);
    }
    if (hook == HS_OffHook) {
        bCallForwardPrevented = 0;
        // The move to IVRS_PLAYING_REMINDER leaves bReminderRing set, as only the idle state
        // clears it. That is how a later hang-up during playback is recognised and reported with
        // kReminderPlaybackHungUp.
        if (bReminderRing) {
            SM2P_StopRingTone();
            SM_SetIVRState(IVRS_PLAYING_REMINDER);
            SendIVRMessage(IVR_START, IVR_CX_PLAY_FILE, 0, recordedMessageFileName,
                           static_cast<ULONG>(std::strlen(recordedMessageFileName) + 1), 1);
            SendReminderMessage(kReminderRingAnswered, nullptr, 0);
            setCallVoipState(CS_ActiveCall);
            result = 1;
        } else {
            // The user takes over a call the IVR was handling: the session ends, the echo
            // canceller is asked to retrain for the new path, and the hold is released so that the
            // handset carries the line.
            if (eIVRState == IVRS_PSTN_CALL || eIVRState == IVRS_VOIP_CALL) {
                EndIvrSession();
                ECRetrainNeeded(500);
                SM_SetPstnLineOnHold(0);
            } else {
                // With this at 0 CancelEcho returns false, so the capture passes through unchanged
                // and SuperviseCapture is not run on it.
                bEcInitialized = 0;
            }
            // The handset was lifted in VoIP mode with no line seen. The connection goes to
            // PC_PSTN for a moment, and the next SM_SetLineState decides: still no line means the
            // jacks are right, a line now present means they are swapped. A test already passed is
            // not repeated.
            if (SwapSwitchingAllowed() && bAgentConnectedToVoip && phoneConnection == PC_VOIP &&
                lineState == LS_PstnLineNotPresent && !bSwapDetectorTestPassed) {
                SD_TRACE(0,
                         "STATE_MACHINE: SM_SetHookState Off Hook, checking line status in PSTN "
                         "Mode");
                // Must be set before the switch, or SM_SetPhoneConnection would force PC_VOIP
                // again.
                bSwapDetectorTester = 1;
                SM_SetPhoneConnection(PC_PSTN);
            }
        }
    }
    SM_ResetHookTimeOut();
    // Stored only now, so everything above, including the SM_SetPhoneConnection call, still sees
    // the previous hook state. The notifications below must follow it to report the new one.
    hookState = hook;
    SendApiNotification(kApiNotifyHookState, kApiNodePhone, hook);
    SM2V_HookState();
    NotifyCallManagerEvent();
    return result;
}

// Stores the new state first, so the methods called from here already see it, and keeps the old
// one for comparison. While a swap test is pending the report is taken as the test's answer;
// otherwise it only moves the connection when the line appears or disappears.
void StateMachine::SM_SetLineState(ULONG line) {
    const ULONG previous = lineState;
    lineState = line;
    SendApiNotification(kApiNotifyLineState, kApiNodePstn, line);
    SM2V_LineState();
    SD_TRACE(0, "STATE_MACHINE: {SM_SetLineState} Current LineState = %s", LineStateName(line));
    SD_TRACE(0, "STATE_MACHINE: {SM_SetLineState} Previous LineState = %s",
             LineStateName(previous));
    if (bSwapDetectorTester) {
        SD_TRACE(0, "STATE_MACHINE: {SM_SetLineState} Enter => bSwapDetectorTester = TRUE");
        if (phoneConnection == PC_PSTN) {
            // No usable line in PSTN mode either, so the jacks are not swapped and the phone
            // returns to VoIP. On hook the result is remembered in bSwapDetectorTestPassed; off
            // hook the user is waiting, and SM_UpdatePhoneState starts the dial tone for an idle
            // call.
            if (previous == LS_PstnLineNotPresent &&
                (line == LS_PstnLineNotPresent || line == LS_PstnParallelPhoneActive)) {
                SD_TRACE(0,
                         "STATE_MACHINE: SM_SetLineState Switch from PSTN -> VoIP and start dial "
                         "tone");
                SM_SetCallPstnState(CS_Idle);
                SM_SetPhoneConnection(PC_VOIP);
                if (hookState == HS_OnHook) {
                    bSwapDetectorTestPassed = 1;
                    SD_TRACE(0, "STATE_MACHINE: SM_SetHookState bSwapDetectorTestPassed = TRUE");
                } else {
                    SD_TRACE(0, "STATE_MACHINE: SM_SetHookState bSwapDetectorTestPassed = FALSE");
                    SM_UpdatePhoneState();
                }
            } else if (previous == LS_PstnLineNotPresent && line == LS_PstnLinePresent &&
                       HwCanSwapJacks()) {
                SD_TRACE(0,
                         "STATE_MACHINE: SM_SetLineState PSTN => Realise that lines are swapped "
                         "Voip->LS_PstnLineNotPresent and PSTN->LS_PstnLinePresent");
                SM2V_Jack_Swap();
            }
        } else if (phoneConnection == PC_VOIP) {
            // LS_PstnLineActive does not count as present here, so a change from it to
            // LS_PstnLineNotPresent does not swap the jacks.
            const bool wasPresent =
                previous == LS_PstnLinePresent || previous == LS_PstnParallelPhoneActive;
            // The line is still seen after the switch to VoIP, so there is no swap and the
            // handset's pending action is carried out.
            if (wasPresent && line == LS_PstnLinePresent) {
                SD_TRACE(0, "STATE_MACHINE: SM_SetLineState In VoIP mode and answer call");
                SM_UpdatePhoneState();
            } else if (wasPresent && line == LS_PstnLineNotPresent && HwCanSwapJacks()) {
                SD_TRACE(0,
                         "STATE_MACHINE: SM_SetLineState VOIP => Realise that lines are swapped "
                         "Voip->LS_PstnLineNotPresent and PSTN->LS_PstnLinePresent");
                SM2V_Jack_Swap();
            } else if (previous == LS_PstnLineNotPresent && line == LS_PstnLineNotPresent) {
                SD_TRACE(0, "STATE_MACHINE: SM_SetLineState In VoIP mode ************");
                SM_UpdatePhoneState();
            }
        }
        SD_TRACE(0, "STATE_MACHINE: {SM_SetLineState} Exit => bSwapDetectorTester = FALSE");
        // Cleared only after the evaluation: while it is set, the SM_SetPhoneConnection calls
        // above cannot start another test.
        bSwapDetectorTester = 0;
    } else {
        const bool linePresentNow = line == LS_PstnLinePresent || line == LS_PstnLineActive ||
                                    line == LS_PstnParallelPhoneActive;
        // A line that appears takes the phone over only if it is on hook with no VoIP call, so a
        // call in progress keeps its connection.
        if (linePresentNow && previous == LS_PstnLineNotPresent && callVoipState == CS_Idle &&
            hookState == HS_OnHook && !bVOIPModeIsDefault) {
            SM_SetPhoneConnection(PC_PSTN);
        } else if (line == LS_PstnLineNotPresent && (Caps() & kHwCapLinePresenceSense)) {
            // The line has gone. The connection moves first, then the PSTN call is closed, and an
            // IVR session is ended only if it was serving that call.
            SM_SetPhoneConnection(PC_VOIP);
            SM_SetCallPstnState(CS_Idle);
            if (eIVRState == IVRS_PSTN_CALL) EndIvrSession();
        }
    }
    if (phoneConnection != reportedPhoneConnection) SM2V_PhoneConnection();
    NotifyCallManagerEvent();
}

// Stores the state without any SM2V message. Use it where the other side has already been told or
// needs no message; SM_SetCallVoipState is the setter that also reports.
void StateMachine::setCallVoipState(ULONG state) {
    callVoipState = state;
    SelectBusyThreshold(state);
    if (state == CS_Idle) ReleaseCallerIdOfCall();
}

void StateMachine::SM_SetCallVoipState(ULONG state) {
    SD_TRACE(0, "STATE_MACHINE: {SM_SetCallVoipState} %s", CallStateName(state));
    const ULONG current = callVoipState;
    if (state == current) return;
    // Runs before the switch, so leaving the incoming state lifts the ban on forwarding whatever
    // the new state is, even one the switch ignores.
    if (current == CS_IncomingCall) bCallForwardPrevented = 0;
    switch (state) {
        case CS_Idle:
            setCallVoipState(state);
            // Falls back to 100 when nothing is configured. It must precede SM_ResetHookTimeOut,
            // which copies this value into the running countdown.
            globalHookTimeOut = configuredHookTimeOut ? configuredHookTimeOut : 100;
            SM_ResetHookTimeOut();
            SM2V_Call_HangUp_VOIP();
            break;
        case CS_IncomingCall:
            setCallVoipState(state);
            SM2V_Call_Ringing_VOIP();
            break;
        case CS_ActiveCall:
            setCallVoipState(state);
            break;
        case CS_CallOnHold:
            // There is no call to hold when idle, so the request is ignored, as it is for
            // CS_CallWaiting below.
            if (current == CS_Idle) break;
            setCallVoipState(state);
            SM2V_Call_OnHold_VOIP();
            break;
        case CS_CallWaiting:
            if (current == CS_Idle) break;
            setCallVoipState(state);
            SM2V_Call_Waiting_VOIP();
            break;
        case CS_ConferenceCall:
            // A held call is resumed and a waiting one answered before joining; from any other
            // state no message is needed. callVoipState still has the old value while these
            // messages go out.
            if (current == CS_CallOnHold) {
                SM2V_Call_OffHold_VOIP();
            } else if (current == CS_CallWaiting) {
                SM2P_StopCallWaitingTone();
                SM2V_Call_Answer_VOIP();
            }
            setCallVoipState(state);
            break;
        default:  // CS_Dialtone, CS_OutgoingCall, CS_CallTermination: nothing
            break;
    }
}

// The threshold is chosen before the switch, even for states that are not stored. Idle, dial tone
// and incoming stop the sequence dialer, while CS_ActiveCall leaves it running, so digits being
// dialled survive that change.
void StateMachine::SM_SetCallPstnState(ULONG state) {
    SD_TRACE(0, "STATE_MACHINE: {SM_SetCallPstnState} %s", CallStateName(state));
    const ULONG current = callPstnState;
    if (state == current) return;
    SelectBusyThreshold(state);
    switch (state) {
        case CS_Idle:
            callPstnState = state;
            SM2V_Call_HangUp_PSTN();
            SM_SetPstnLineOnHold(0);
            if (pSequenceDialer != nullptr) pSequenceDialer->Stop();
            break;
        case CS_Dialtone:
            callPstnState = state;
            SM2V_Call_Answer_PSTN();
            SM_SetPstnLineOnHold(0);
            if (pSequenceDialer != nullptr) pSequenceDialer->Stop();
            break;
        case CS_IncomingCall:
            callPstnState = state;
            if (pSequenceDialer != nullptr) pSequenceDialer->Stop();
            break;
        case CS_ActiveCall:
            callPstnState = state;
            SM2V_Call_Answer_PSTN();
            // This releases the line, so a caller that wants an active call held must apply the
            // hold afterwards, as SM_RingDetected does when the IVR answers.
            SM_SetPstnLineOnHold(0);
            break;
        case CS_CallOnHold:
            callPstnState = state;
            // On a card without dummy load this is the only hold message, since
            // SM_SetPstnLineOnHold returns at once there.
            SM2V_Call_OnHold_PSTN();
            SM_SetPstnLineOnHold(1);
            break;
        case CS_CallWaiting:
            callPstnState = state;
            SM2V_Call_Waiting_PSTN();
            break;
        case CS_ConferenceCall:
            callPstnState = state;
            // Without dummy load the line cannot be held, so the answer is always sent. With it,
            // only a call coming from hold needs answering and releasing; for others the line is
            // left as it is.
            if (!(Caps() & kHwCapDummyLoad)) {
                SM2V_Call_Answer_PSTN();
            } else if (current == CS_CallOnHold) {
                SM2V_Call_Answer_PSTN();
                SM_SetPstnLineOnHold(0);
            }
            break;
        default:  // CS_OutgoingCall, CS_CallTermination: not stored
            break;
    }
}

void StateMachine::SM_SetPstnLineOnHold(ULONG on) {
    if (!(Caps() & kHwCapDummyLoad)) return;
    SD_TRACE(0, "STATE_MACHINE: {SM_SetPstnLineOnHold} Dummy bit = %u", on);
    setHW_PstnLineOnHold(on);
    pstnLineOnHold = on;
    // Sent for a release as well as a hold, after pstnLineOnHold has been updated.
    SM2V_Call_OnHold_PSTN();
}

// Works the hold control without touching callPstnState. SM_SetCallPstnState(CS_Idle) releases the
// line, so a caller doing both must patch last, as SM_OnInterrupt does when the PSTN party leaves
// a conference.
void StateMachine::SM_HW_Patch(ULONG on, ULONG timeout) {
    // A waiting PSTN call keeps the patch from seizing the line, never from
    // releasing it: the release comes once, 10 ticks after the patch, and a
    // refused release would leave the line held and the ring cadence stopped.
    const bool seizeWhileWaiting = on && callPstnState == CS_CallWaiting;
    if (!(Caps() & kHwCapDummyLoad) || bCallFwVoipToPstn || seizeWhileWaiting ||
        bFreezePhoneConnection) {
        return;
    }
    SD_TRACE(0, "STATE_MACHINE: SM_HW_Patch");
    SM_SetPstnLineOnHold(on);
    bDummyBitHwPatch = on;
    globalHwPatchTimeOut = timeout;
}

namespace {
void TraceUpdateValues(const StateMachine& sm, const char* title) {
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdatePhoneState} **** %s ****", title);
    SD_TRACE(0, "STATE_MACHINE: P2SM_HookState PhoneConnection = %s",
             PhoneConnectionName(sm.phoneConnection));
    SD_TRACE(0, "STATE_MACHINE: P2SM_HookState getCallPstnState = %s",
             CallStateName(sm.callPstnState));
    SD_TRACE(0, "STATE_MACHINE: P2SM_HookState getCallVoipState = %s",
             CallStateName(sm.callVoipState));
}
}  // namespace

// Picks its action from the connection, the hook and the call states. The connection is tested
// once, so a switch made inside a branch does not run the other one. PC_PSTN_FULL_SAMPLING matches
// neither branch and only has its rejection tones stopped.
void StateMachine::SM_UpdatePhoneState() {
    TraceUpdateValues(*this, "Initial Values");
    // Taken before the two stop calls, so that it tells whether a tone was playing on entry; the
    // incoming-call case below depends on it.
    const bool rejected = bUnknownNumberToneOn || bUserOffLineToneOn;
    stopUserOffLineTone();
    stopUnknownNumberTone();

    if (phoneConnection == PC_PSTN) {
        SM2P_StopDialTone();
        SM2P_StopCallWaitingTone();
        // The waiting tone was stopped just above; this starts it again if a VoIP call is still
        // waiting once the PSTN call has been picked up.
        auto voipWaitingTone = [this] {
            if (callVoipState == CS_CallWaiting) SM2P_StartVoipCallWaitingTone();
        };
        if (hookState == HS_OffHook) {
            switch (callPstnState) {
                case CS_Idle:
                    SendControlEventToMonitor(CET_LOCAL_CALL_STARTED);
                    SM_SetCallPstnState(CS_Dialtone);
                    voipWaitingTone();
                    break;
                case CS_IncomingCall:
                    SendControlEventToMonitor(CET_LOCAL_CALL_STARTED);
                    SM_SetCallPstnState(CS_ActiveCall);
                    voipWaitingTone();
                    break;
                // The call already exists, so it becomes active without another
                // CET_LOCAL_CALL_STARTED.
                case CS_OutgoingCall:
                case CS_CallOnHold:
                case CS_CallWaiting:
                    SM_SetCallPstnState(CS_ActiveCall);
                    voipWaitingTone();
                    break;
                default:
                    break;
            }
        } else if (callPstnState != CS_CallTermination && callPstnState <= CS_ConferenceCall) {
            SendControlEventToMonitor(CET_LOCAL_CALL_ENDED);
            SM_SetCallPstnState(CS_Idle);
            switch (callVoipState) {
                // The user hung up the PSTN call while a VoIP call was still there, so the phone
                // rings again for it. A held or waiting call becomes CS_IncomingCall, and the next
                // off-hook then answers it through the VoIP branch. Lifting the handset also
                // clears bCallForwardPrevented.
                case CS_IncomingCall:
                case CS_CallOnHold:
                case CS_CallWaiting:
                    SM_SetPhoneConnection(PC_VOIP);
                    SM2P_StartRingTone();
                    SM_SetCallVoipState(CS_IncomingCall);
                    bCallForwardPrevented = 1;
                    SD_TRACE(0, "Reminder ring will start. Call forwarding will be prevented\n");
                    break;
                case CS_OutgoingCall:
                case CS_ActiveCall:
                case CS_ConferenceCall:
                    SM_SetCallVoipState(CS_Idle);
                    // When VoIP is not the default, a call being forwarded in either direction
                    // keeps its connection, because switching it would cut the path between the
                    // two parties.
                    if (bVOIPModeIsDefault) {
                        SM2P_SetPhoneConnection(PC_VOIP);
                    } else if (!bCallFwVoipToPstn && !bCallFwPstnToVoip) {
                        SM2P_SetPhoneConnection(PC_PSTN);
                    }
                    break;
                default:
                    SM2P_SetPhoneConnection(DefaultPhoneConnection());
                    break;
            }
        }
    } else if (phoneConnection == PC_VOIP && hardwareType != 4) {
        SD_TRACE(0, "STATE_MACHINE: getHookState() == %u\n", hookState);
        if (hookState == HS_OffHook) {
            switch (callVoipState) {
                case CS_Idle:
                    SendControlEventToMonitor(CET_LOCAL_CALL_STARTED);
                    // No dial tone in this configuration: lifting the handset makes the VoIP call
                    // active at once.
                    if (bTransparentSoftPhoneConfiguration) {
                        SD_TRACE(0,
                                 "bTransparentSoftPhoneConfiguration == TRUE, no dialtone will be "
                                 "generated\n");
                        SM_SetCallPstnState(CS_Idle);
                        SM_SetCallVoipState(CS_ActiveCall);
                    } else {
                        SM2P_StartDialTone();
                    }
                    break;
                case CS_IncomingCall:
                    SendControlEventToMonitor(CET_LOCAL_CALL_STARTED);
                    // The caller is turned away and the user gets a dial tone. The hang-up has
                    // been sent already, so setCallVoipState is used; SM_SetCallVoipState(CS_Idle)
                    // would send it a second time.
                    if (rejected) {
                        SM2V_Call_HangUp_VOIP();
                        setCallVoipState(CS_Idle);
                        SM2P_StartDialTone();
                        SD_TRACE(0,
                                 "STATE_MACHINE: SM_UpdatePhoneState: Starting dialtone, incoming "
                                 "call rejected\n");
                    } else {
                        SM2P_StopRingTone();
                        SM_SetCallVoipState(CS_ActiveCall);
                        SM2V_Call_Answer_VOIP();
                        if (callPstnState == CS_CallWaiting) SM2P_StartPstnCallWaitingTone();
                    }
                    break;
                case CS_CallOnHold:
                    SM2P_StopRingTone();
                    SM_SetCallVoipState(CS_ActiveCall);
                    SM2V_Call_OffHold_VOIP();
                    if (callPstnState == CS_CallWaiting) SM2P_StartPstnCallWaitingTone();
                    break;
                case CS_CallWaiting:
                    SM2P_StopCallWaitingTone();
                    SM_SetCallVoipState(CS_ActiveCall);
                    SM2V_Call_Answer_VOIP();
                    break;
                case CS_OutgoingCall:
                    SM2P_StopDialTone();
                    break;
                default:
                    break;
            }
        } else {
            SD_TRACE(0, "STATE_MACHINE: getHookState() == HS_OnHook\n");
            SM2P_StopDialTone();
            SM2P_StopCallWaitingTone();
            SendControlEventToMonitor(CET_LOCAL_CALL_ENDED);
            switch (callVoipState) {
                // The VoIP call has not been answered, so it keeps its state and the ring starts
                // again.
                case CS_IncomingCall:
                    SM_SetCallPstnState(CS_Idle);
                    SM2P_StartRingTone();
                    SM2V_Call_Ringing_VOIP();
                    break;
                case CS_CallOnHold:
                    // A PSTN call that is itself held or waiting is kept; any other is closed
                    // before the phone rings for the held VoIP call.
                    if (callPstnState != CS_CallOnHold && callPstnState != CS_CallWaiting) {
                        SM_SetCallPstnState(CS_Idle);
                    }
                    SM2P_StartRingTone();
                    SM2V_Call_Ringing_VOIP();
                    break;
                case CS_Idle:
                case CS_OutgoingCall:
                case CS_ActiveCall:
                case CS_CallWaiting:
                case CS_ConferenceCall:
                    // The call states are cleared after the switch. SM_SetCallVoipState(CS_Idle)
                    // sends the hang-up and restores the hook time-out, but returns at once if the
                    // user only listened to the dial tone and no call was made.
                    if (!bVOIPModeIsDefault) {
                        SD_TRACE(0, "bVOIPModeIsDefault == FALSE\n");
                        SM_SetPhoneConnection(PC_PSTN);
                    }
                    SM_SetCallPstnState(CS_Idle);
                    SM_SetCallVoipState(CS_Idle);
                    break;
                default:
                    break;
            }
        }
    }
    TraceUpdateValues(*this, "Final Values");
}
