// SM_GetIncomingEvent: one IMM from a client turned into state-machine
// actions, and the V2SM_ handlers of the softphone's call progress.
#include <cstring>

#include "drivers/jxusbvip/dsp/caller_id.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

namespace {
constexpr ULONG kHangupCallTicks = 3000;
constexpr ULONG kPauseAfterRejectTicks = 300;
constexpr ULONG kJackSwapHookTimeOut = 350;
}  // namespace

// Dispatches on the message type and, for call and hardware events, on the message code. Every
// path returns 0, so the result does not tell the caller whether an event was accepted or ignored.
ULONG StateMachine::SM_GetIncomingEvent(IMM* msg, ULONG size) {
    if (msg == nullptr) return 0;
    std::memset(&monitorCopy, 0, sizeof(monitorCopy));
    monitorCopy.Type = MSG_TYPE_MONITOR_EVENT;
    monitorCopy.Message = msg->Message;
    monitorCopy.Info = msg->Info;
    // A message of another size changes no call state; only monitorCopy has been rewritten by now.
    if (size != sizeof(IMM)) return 0;

    switch (msg->Type) {
        case MSG_TYPE_CALL_EVENT: {
            // Of the types handled here, only call events pass the copy on, and they do so before
            // a handler changes any state. It carries type, message and info, without the strings.
            setAPP_OutgoingEvent(&monitorCopy);
            const ULONG handle = msg->Info;
            // The echo canceller and the user-offline tone serve the call the
            // state machine follows (told before a handler below lets it go):
            // what another call does, one refused while this one went on, leaves
            // the canceller, its retrains, a pending restart and the tone alone.
            const bool ownCall = handle == currentVoipCallHandle;
            const auto endEchoCancellerOfCall = [&] {
                if (!ownCall) return;
                StopEchoCanceller();
                ecRetrainCount = 0;
                bEcRestartPending = 0;
            };
            switch (msg->Message) {
                case CALL_STATUS_UNPLACED:
                    SD_TRACE(0, "STATE_MACHINE: USER_OFF_LINE");
                    startUserOffLineTone();
                    SM_ResetPauseAfterWrongOrOfflineNumberTimeOut(520);
                    break;
                case CALL_STATUS_ROUTING:
                    V2SM_Call_OutgoingVoip(handle);
                    break;
                case CALL_STATUS_FAILED:
                case CALL_STATUS_MISSED:
                case CALL_STATUS_REFUSED:
                case CALL_STATUS_BUSY:
                    // CANCELLED uses the same handler but has its own case below, because it also
                    // ends the echo canceller of the call.
                    V2SM_Call_Reject_Or_Busy(handle);
                    break;
                case CALL_STATUS_RINGING: {
                    // The caller ID of the call: number, name and the time as MMDDhhmm.
                    TakeCallerIdOfCall(msg);
                    // The caller ID has to be taken before the offer, since the offer releases it
                    // again when no call results.
                    const ULONG accepted = OfferIncomingVoipCall(handle);
                    if (accepted) {
                        stopUserOffLineTone();
                        // Only an accepted call gets this time-out; V2SM_Call_Answer sets it back
                        // to 0.
                        SM_ResetHangupCallTimeOut(kHangupCallTicks);
                    }
                    break;
                }
                case CALL_STATUS_INPROGRESS: {
                    ULONG oldHandle = 0;
                    // The call's previous handle travels as raw bytes at the start of Str2;
                    // copying them avoids any demand on alignment.
                    std::memcpy(&oldHandle, msg->Str2, sizeof(oldHandle));
                    V2SM_Call_Answer(handle, oldHandle);
                    // Told after the answer, which may give the call a new handle.
                    if (handle != 0 && handle == currentVoipCallHandle) {
                        bEcRestartPending = 1;
                        timeToWaitBeforeActivation = 0;
                    }
                    break;
                }
                case CALL_STATUS_LOCALHOLD:
                    V2SM_Call_HoldOn(handle);
                    endEchoCancellerOfCall();
                    break;
                case CALL_STATUS_REMOTEHOLD:
                    // Unlike a local hold, this leaves the retrain count and a pending restart as
                    // they are.
                    if (ownCall) StopEchoCanceller();
                    break;
                case CALL_STATUS_FINISHED:
                    V2SM_Call_HangUp(handle);
                    endEchoCancellerOfCall();
                    break;
                case CALL_STATUS_CANCELLED:
                    V2SM_Call_Reject_Or_Busy(handle);
                    endEchoCancellerOfCall();
                    break;
                default:
                    break;
            }
            // Runs for every call event, even one without a case above, and after the handlers
            // have set the new state.
            NotifyCallManagerEvent();
            break;
        }
        case MSG_TYPE_HW_EVENT:
            if (msg->Message == NOTIFY_JACK_SWAP) {
                V2SM_Check_Jack_Swap();
            } else if (msg->Message == NOTIFY_KEYPAD_EVENT) {
                // The key byte is taken as signed, so 0xFF becomes -1 rather than 255.
                const LONG key = static_cast<signed char>(msg->Str1[0]);
                switch (msg->Info) {
                    // Only a press (0) acts on the state machine; the other key phases are just
                    // traced.
                    case 0:
                        SD_TRACE(0, "SM_GetIncomingEvent: Key %d is pressed", key);
                        P2SM_ButtonPressed(static_cast<ULONG>(key));
                        break;
                    case 1:
                        SD_TRACE(0, "SM_GetIncomingEvent: Key %d is still pressed", key);
                        break;
                    case 2:
                        SD_TRACE(0, "SM_GetIncomingEvent: Key %d is pressed for long time", key);
                        break;
                    case 3:
                        SD_TRACE(0, "SM_GetIncomingEvent: Key %d is depressed", key);
                        break;
                    default:
                        break;
                }
            } else if (msg->Message == NOTIFY_AUX_BUTTON_EVENT && msg->Info == 0) {
                const UCHAR button = static_cast<UCHAR>(msg->Str1[0]);
                if (button == AUX_BUTTON_START_RECORD) {
                    SendControlEventToMonitor(CET_START_RECORDING);
                } else if (button == AUX_BUTTON_STOP_RECORD) {
                    SendControlEventToMonitor(CET_STOP_RECORDING);
                }
            }
            break;
        case MSG_TYPE_ERROR:
            HandleErrorEvent(msg);
            break;
        case MSG_TYPE_AGENT_EVENT:
            HandleAgentEvent(msg);
            break;
        case MSG_TYPE_DEBUG_EVENT:
            HandleDebugEvent(msg);
            break;
        case MSG_TYPE_IVR_EVENT:
            lastIvrContext = msg->Info;
            SM2V_UpdateNumberOfIVRVoiceMessages(msg->Info);
            IVR2SM_ProcessIvrEvent(msg);
            break;
        case MSG_TYPE_REMINDER_EVENT:
            HandleReminderEvent(msg);
            break;
        case MSG_TYPE_API_SM:
            SM_HandleApiRequest(msg->Data, sizeof(msg->Data));
            break;
        default:  // 4, 6, 8 and above 10
            break;
    }
    return 0;
}

// Decides how a new softphone call shows itself, from the hook, the PSTN call and the current
// connection. Returns 0 when the call is refused and 1 otherwise. The handle is stored only after
// both refusals, so a refused call cannot displace the one being followed.
ULONG StateMachine::V2SM_Call_IncomingVoip(ULONG handle) {
    if (eIVRState != IVRS_IDLE) {
        SendCallEvent(CALL_STATUS_FINISHED, handle);  // refused: an IVR session runs
        return 0;
    }
    // Unlike the IVR refusal above, this one sends no event for the new call.
    if (callVoipState != CS_Idle) return 0;
    currentVoipCallHandle = handle;
    if (hookState == HS_OnHook) {
        if (callPstnState == CS_IncomingCall) {
            // The telephone is already ringing for a PSTN call, so this one waits silently until
            // RedispatchWaitingVoipCall offers it again.
            setCallVoipState(CS_CallWaiting);
        } else {
            RingForIncomingVoipCall();
        }
    } else if (hookState == HS_OffHook) {
        if (phoneConnection == PC_PSTN) {
            setCallVoipState(CS_CallWaiting);
            SM2P_StartVoipCallWaitingTone();
        } else if (phoneConnection == PC_VOIP) {
            // The user is already listening on the VoIP side, so only the state changes and no
            // ring or tone is started here.
            setCallVoipState(CS_IncomingCall);
        }
    }
    return 1;
}

ULONG StateMachine::OfferIncomingVoipCall(ULONG handle) {
    // The check below looks at the state, not at this result, because the two can differ. A second
    // call refused during a first returns 0 while the state is not idle, so nothing is released. A
    // call accepted off hook on a connection that is neither PSTN nor VoIP returns 1 with the
    // state still idle, and its caller ID is released.
    const ULONG accepted = V2SM_Call_IncomingVoip(handle);
    // No call took it (refused, or nothing to ring).
    if (callVoipState == CS_Idle) ReleaseCallerIdOfCall();
    return accepted;
}

// Offers a waiting call once more under the handle it already has. The state must be idle first,
// because V2SM_Call_IncomingVoip refuses a call in any other state. On hook with the PSTN ring
// over, the call now rings; if a PSTN call is still coming in, it goes back to waiting.
void StateMachine::RedispatchWaitingVoipCall() {
    // Idle only for the new offer, which takes the same call: its caller is
    // not given up for the configured one (a refused offer gives it up).
    callVoipState = CS_Idle;
    SelectBusyThreshold(CS_Idle);
    SD_TRACE(0, "Ringing ended. The waiting VOIP call will now be redispatched\n");
    OfferIncomingVoipCall(currentVoipCallHandle);
}

void StateMachine::RingForIncomingVoipCall() {
    SM_SetPhoneConnection(PC_VOIP);
    setCallVoipState(CS_IncomingCall);
    if (hardwareType == 4) {
        HwDo(&HWCardInterface::HW_RingStart);  // a USB telephone rings itself
    } else {
        SM2P_StartRingTone();
    }
}

void StateMachine::V2SM_Call_OutgoingVoip(ULONG handle) {
    // The connection stays as it is while a PSTN call is forwarded or active. An active PSTN call
    // beside this outgoing one is what V2SM_Call_Answer later joins into a conference.
    if (!bCallFwPstnToVoip && callPstnState != CS_ActiveCall) SM_SetPhoneConnection(PC_VOIP);
    setCallVoipState(CS_OutgoingCall);
    SM2P_StopDialTone();
    // Taken without comparing handles: the call being placed becomes the one that later events are
    // matched against.
    currentVoipCallHandle = handle;
    if (bCallFwPstnToVoip) {
        SD_TRACE(0, "STATE_MACHINE: PSTN->VOIP call forwarding. Resetting EC");
        ECRetrainNeeded(2000);
    }
}

void StateMachine::V2SM_Call_Answer(ULONG handle, ULONG oldHandle) {
    // An answer can rename the call. If 5 is followed and the event brings 9 with old handle 5,
    // the followed handle becomes 9 and the next check passes; without the old handle, 9 would be
    // ignored as another call.
    if (oldHandle != 0 && oldHandle == currentVoipCallHandle) currentVoipCallHandle = handle;
    if (handle != currentVoipCallHandle) return;
    if (callVoipState == CS_IncomingCall && !bCallFwVoipToPstn) SM2P_StopRingTone();
    // The PSTN side never left the conference, so the held VoIP call rejoins it and only its own
    // state changes.
    if (callPstnState == CS_ConferenceCall && callVoipState == CS_CallOnHold) {
        setCallVoipState(CS_ConferenceCall);
    } else if (callPstnState == CS_ActiveCall && callVoipState == CS_OutgoingCall) {
        // Both sides must move together: V2SM_Call_HangUp returns the PSTN call to active only
        // when both states say conference.
        setCallVoipState(CS_ConferenceCall);
        SM_SetCallPstnState(CS_ConferenceCall);
    } else if (callVoipState != CS_ConferenceCall) {
        setCallVoipState(CS_ActiveCall);
    }
    SM_ResetHangupCallTimeOut(0);
}

// Ends a call that was refused, busy, failed, missed or cancelled. The tones are stopped according
// to callVoipState and the connection is restored according to the hook, so the state and the
// handle are cleared only at the end.
void StateMachine::V2SM_Call_Reject_Or_Busy(ULONG handle) {
    if (handle != currentVoipCallHandle) return;
    if (bCallFwVoipToPstn || bCallFwPstnToVoip) {
        SendControlEventToMonitor(CET_PASS_THROUGH_CALL_ENDED);
    }
    SM2V_Call_HangUp_VOIP();
    if (callVoipState == CS_IncomingCall || callVoipState == CS_CallOnHold) {
        SM2P_StopRingTone();
    } else if (callVoipState == CS_CallWaiting) {
        SM2P_StopCallWaitingTone();
    }
    // Only an idle handset is moved back to its default connection; off hook, the user keeps the
    // current one.
    if (hookState == HS_OnHook) {
        if (bVOIPModeIsDefault) {
            SM_SetPhoneConnection(PC_VOIP);
        } else if (phoneConnection == PC_PSTN) {
            SM2P_SetPhoneConnection(PC_PSTN);
        } else {
            SM_SetPhoneConnection(PC_PSTN);
        }
    }
    // Without PSTN-to-VoIP forwarding, the time-out is cleared and a pause of 300 starts. With it,
    // the PSTN line is released only if hangupCallTimeOut is already 0; otherwise the forwarding
    // flag and the PSTN state stay set while the VoIP side goes idle.
    if (!bCallFwPstnToVoip) {
        SM_ResetHangupCallTimeOut(0);
        SM_ResetPauseAfterRejectTimeOut(kPauseAfterRejectTicks);
    } else if (hangupCallTimeOut == 0) {
        SD_TRACE(0,
                 "STATE_MACHINE: V2SM_Call_Reject_Or_Busy => Disable Dummy bit - Reject Call "
                 "Forward");
        SM_SetPstnLineOnHold(0);
        bCallFwPstnToVoip = 0;
        SM_SetCallPstnState(CS_Idle);
    }
    SM_SetCallVoipState(CS_Idle);
    // From here on, events that still carry the old non-zero handle fail the check at the top and
    // are ignored.
    currentVoipCallHandle = 0;
}

// Ends an established or ringing call, leaving a PSTN call that shared a conference with it
// running. As in V2SM_Call_Reject_Or_Busy, the old callVoipState selects the clean-up, so it must
// be set to idle last.
void StateMachine::V2SM_Call_HangUp(ULONG handle) {
    if (handle != currentVoipCallHandle) return;
    const bool forwarding = bCallFwVoipToPstn || bCallFwPstnToVoip;
    if (forwarding) SendControlEventToMonitor(CET_PASS_THROUGH_CALL_ENDED);
    if (callVoipState == CS_IncomingCall || callVoipState == CS_CallOnHold) {
        SM2P_StopRingTone();
    } else if (callVoipState == CS_CallWaiting) {
        SM2P_StopCallWaitingTone();
    } else if (callVoipState == CS_ConferenceCall && callPstnState == CS_ConferenceCall) {
        // The conference loses its VoIP party, and the PSTN party goes on as an ordinary active
        // call.
        SM_SetCallPstnState(CS_ActiveCall);
    }
    if (eIVRState == IVRS_VOIP_CALL) EndIvrSession();
    if (hookState == HS_OnHook && !bVOIPModeIsDefault) {
        SD_TRACE(0, "STATE_MACHINE: V2SM_Call_HangUp => PSTN Mode is Default -> return to PSTN");
        if (phoneConnection != PC_VOIP) {
            SM2P_SetPhoneConnection(PC_PSTN);
        } else {
            SM_SetPhoneConnection(PC_PSTN);
        }
    }
    // Forwarding in either direction counts here. While hangupCallTimeOut is not 0, the forwarding
    // flags and the held line are left alone, although the VoIP side still becomes idle below.
    if (!forwarding) {
        SM_ResetHangupCallTimeOut(0);
    } else if (hangupCallTimeOut == 0) {
        SM_SetPstnLineOnHold(0);
        bCallFwVoipToPstn = bAttachPstnLine = bCallFwPstnToVoip = 0;
        SM_SetCallPstnState(CS_Idle);
        SM2P_StopRingTone();
        resetValueForIncomingPstnCall();
    }
    setCallVoipState(CS_Idle);
    currentVoipCallHandle = 0;
}

void StateMachine::V2SM_Call_HoldOn(ULONG handle) {
    // Only the state is changed. The way back is an INPROGRESS event, for which V2SM_Call_Answer
    // picks conference if the PSTN side is in one and active otherwise.
    if (handle == currentVoipCallHandle) setCallVoipState(CS_CallOnHold);
}

// Starts swap detection on request, but only with the softphone connected, a PSTN line present,
// the phone on PSTN and an earlier detection finished. If one condition fails, the request is
// dropped without a reply.
void StateMachine::V2SM_Check_Jack_Swap() {
    if (!SwapSwitchingAllowed() || !bSwapDetectionDone || !bAgentConnectedToVoip ||
        lineState != LS_PstnLinePresent || phoneConnection != PC_PSTN) {
        return;
    }
    SD_TRACE(0, "STATE_MACHINE: Lines swap from configuration application");
    // The hook state is set here by hand, not read from the card, before the detection starts.
    hookState = HS_OffHook;
    hookTimeOut = kJackSwapHookTimeOut;
    setHW_StartSwapDetection();
}

// Adapts calls and connection when the softphone connects or goes away. Either way the new value
// is announced at the end, after the states have been adjusted.
void StateMachine::V2SM_AgentConnectedToVoip(ULONG on) {
    bAgentConnectedToVoip = on;
    if (on == 0) {
        // Kept so that the check after the switch can tell a call that was ended here from a state
        // that was already idle.
        const ULONG before = callVoipState;
        switch (callVoipState) {
            case CS_Idle:
                if (hookState == HS_OffHook) {
                    SM2P_StopDialTone();
                } else if (hookState == HS_OnHook && !bVOIPModeIsDefault) {
                    SM_SetPhoneConnection(PC_PSTN);
                }
                break;
            case CS_IncomingCall:
                setCallVoipState(CS_Idle);
                if (!bVOIPModeIsDefault) SM_SetPhoneConnection(PC_PSTN);
                SM2P_StopRingTone();
                break;
            case CS_CallOnHold:
            case CS_ConferenceCall:
                setCallVoipState(CS_Idle);
                // A held or conference call leaves the phone on PSTN, whichever mode is the
                // default; a ringing call returns there only if VoIP is not the default.
                SM2P_SetPhoneConnection(PC_PSTN);
                break;
            case CS_CallWaiting:
                setCallVoipState(CS_Idle);
                SM2P_StopCallWaitingTone();
                break;
            default:
                break;
        }
        // The softphone took its call along: the programs hear that it has
        // ended, as of any call that ends, so that none of them keeps it.
        if (before != CS_Idle && callVoipState == CS_Idle) {
            // Comes before the handle is cleared, the same order as in V2SM_Call_Reject_Or_Busy.
            SM2V_Call_HangUp_VOIP();
            currentVoipCallHandle = 0;
        }
    } else if ((Caps() & kHwCapLinePresenceSense) && lineState == LS_PstnLineNotPresent &&
               phoneConnection != PC_VOIP) {
        // Needs a card that can sense the line: the USB adapter's 0x6FE contains the bit 0x040, so
        // it qualifies. A phone already on VoIP is skipped, which keeps its call states from being
        // reset.
        SD_TRACE(0, "PSTN Line not present. VOIP connection established. Switching to VOIP");
        SM_SetPhoneConnection(PC_VOIP);
        setCallVoipState(CS_Idle);
        callPstnState = CS_Idle;
    }
    SendApiNotification(kApiNotifyAgentConnected, kApiNodeSoftphone, bAgentConnectedToVoip);
    NotifyCallManagerEvent();
}
