// The telephone's keypad: every DTMF digit detected in the telephone's audio,
// the command key sequences it may form (send, switch, hold, conference,
// recorder, reminder), the digits held back while a sequence may still be
// typed, the local IVR reached from the telephone, and the notifications of
// the agent's IVR sessions (forwarding, terminate, voice mail, leave-message
// mode, reminder recording).
#include <algorithm>
#include <cstring>

#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

// Registered at every reset; a send key configured earlier is kept.
const KeySequenceRow kBuiltInKeySequences[] = {
    {"*", DTMF_SEQUENCE_SEND, 1},
    {"##", DTMF_SEQUENCE_SWITCH, 0},
    {"#1", DTMF_SEQUENCE_HOLD, 0},
    {"#2", DTMF_SEQUENCE_CONFERENCE, 0},
    {"#3", DTMF_SEQUENCE_HOLD_VOIP_ONLY, 0},
    {"#7", DTMF_SEQUENCE_START_RECORDER, 0},
    {"#8", DTMF_SEQUENCE_STOP_RECORDER, 0},
    {"#9", DTMF_SEQUENCE_SET_REMINDER, 0},
};
const ULONG kBuiltInKeySequenceCount =
    sizeof(kBuiltInKeySequences) / sizeof(kBuiltInKeySequences[0]);

namespace {

// The 7-character key setting: send key, then the two-key hold, switch and
// conference parts; a zero character ends a part early.
constexpr ULONG kKeySettingSend = 0;
// Each two-key part takes two characters, so hold is at 1 and 2, switch at 3 and 4, and conference
// at 5 and 6. The setting "*#1###2" reads as send "*", hold "#1", switch "##" and conference "#2".
constexpr ULONG kKeySettingHold = 1;
constexpr ULONG kKeySettingSwitch = 3;
constexpr ULONG kKeySettingConference = 5;

// Room for the keys of a completed sequence and their terminating zero.
constexpr ULONG kMatchedKeysRoom = KeySequence::kMaxMatched + 1;
constexpr ULONG kSendKeysMax = KeySequence::kMaxMatched;

// Connect kind of IVR_CM_CONNECT_TO that joins the PSTN line without dialing.
constexpr ULONG kConnectAttachPstnLine = 7;
// Reminder event: a reminder message was recorded (its file name in Data).
constexpr ULONG kReminderMessageRecorded = 4;
// Pause before the forwarding number is dialed.
constexpr ULONG kForwardDialFirstPauseMs = 1000;

// The digits A to D are excluded. OnPhoneDtmfDigit takes A and D as call-waiting acknowledgements
// and ignores B and C.
bool IsKeypadDigit(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

// A digit as the trace shows it: 'x' while an IVR runs, which may be taking
// a PIN.
char TracedKey(const StateMachine& sm, char key) {
    // Just the digits 0 to 9 are masked; the star and hash keys stay readable, so command
    // sequences can still be followed in the trace.
    return sm.eIVRState != IVRS_IDLE && key >= '0' && key <= '9' ? 'x' : key;
}

// Two active calls count as joined as well as two calls in the conference state. Forwarding is a
// separate matter, which the callers test with SM2P_GetCallFwInProcess.
bool BothCallsJoined(const StateMachine& sm) {
    return (sm.callVoipState == CS_ConferenceCall && sm.callPstnState == CS_ConferenceCall) ||
           (sm.callVoipState == CS_ActiveCall && sm.callPstnState == CS_ActiveCall);
}

// Line sensing reports that no PSTN line is connected.
bool NoPstnLine(StateMachine& sm) {
    // Without the sensing capability this is false, which means the line is taken to be present
    // and commands that need it may go ahead.
    return (sm.Caps() & kHwCapLinePresenceSense) && sm.lineState == LS_PstnLineNotPresent;
}

bool HasDummyLoad(StateMachine& sm) {
    return (sm.Caps() & kHwCapDummyLoad) != 0;
}

// Back to the VoIP call: a held one is resumed, a waiting one answered.
void TakeBackVoipCall(StateMachine& sm) {
    // A VoIP call in another state is left as it is, so this may be called when there is nothing
    // to take back. A held call needs the off-hold message, while a waiting one needs an answer
    // and the end of its waiting tone.
    if (sm.callVoipState == CS_CallOnHold) {
        sm.SM_SetCallVoipState(CS_ActiveCall);
        sm.SM2V_Call_OffHold_VOIP();
    } else if (sm.callVoipState == CS_CallWaiting) {
        sm.SM_SetCallVoipState(CS_ActiveCall);
        sm.SM2V_Call_Answer_VOIP();
        sm.SM2P_StopCallWaitingTone();
    }
}

// After a switch or hold on the PSTN side the jack-swap detector is tested
// on the next hook change.
void ArmSwapDetectorTester(StateMachine& sm) {
    if (sm.SwapSwitchingAllowed() && sm.bAgentConnectedToVoip) {
        sm.bSwapDetectorTester = 1;
        SD_TRACE(6, "bSwapDetectorTester = TRUE\n");
    }
}

// The PSTN line is held by the dummy load (policy on) or by the hardware
// patch (policy off) while the telephone moves to the VoIP side.
void HoldPstnLineForVoip(StateMachine& sm, bool alternateFirst) {
    // The order differs between the two policies. The dummy load is connected after the telephone
    // has moved away, while the hardware patch is applied before it moves. Callers that pass false
    // for alternateFirst move the telephone themselves.
    if (sm.bConnectDummyLoadDuringVOIPCalls) {
        SD_TRACE(0, "bConnectDummyLoadDuringVOIPCalls == TRUE\n");
        if (alternateFirst) sm.SM_AlternatePhoneConnection();
        if (HasDummyLoad(sm)) sm.SM_SetPstnLineOnHold(1);
    } else {
        SD_TRACE(0, "bConnectDummyLoadDuringVOIPCalls == FALSE\n");
        sm.SM_HW_Patch(1, 0);
        if (alternateFirst) sm.SM_AlternatePhoneConnection();
    }
}

// ---- The commands; each returns true when it handled the sequence ----

bool CommandSwitch(StateMachine& sm) {
    // An IVR session is dealt with first, then joined calls, and then the side the telephone is
    // on. A false result makes P2SM_DTMF_Detected send the keys on as ordinary digits.
    switch (sm.eIVRState) {
        case IVRS_LOCAL_TAM:
        case IVRS_PLAYING_REMINDER:
            sm.StopLocalIVR();
            return true;
        case IVRS_PSTN_CALL:
            // The user takes the PSTN call that the IVR answered.
            sm.SM_SetIVRState(IVRS_IDLE);
            // The call leaves the IVR and the states start again from idle. The telephone is put
            // on the PSTN line unless VoIP is the default mode, and the IVR session is closed
            // last.
            sm.SM_SetCallPstnState(CS_Idle);
            if (!sm.bVOIPModeIsDefault) sm.SM2P_SetPhoneConnection(PC_PSTN);
            sm.EndIvrSession();
            return true;
        case IVRS_IDLE:
            break;
        default:  // IVRS_VOIP_CALL, IVRS_RECORDING_REMINDER_MESSAGE
            return false;
    }

    if (BothCallsJoined(sm)) {
        // In a conference that is not a forwarded call the sequence is refused, so its keys are
        // passed on as digits. For a forwarded call it ends both sides and returns the telephone
        // to its default connection.
        if (!sm.SM2P_GetCallFwInProcess()) return false;
        SD_TRACE(0, "STATE_MACHINE: Remote or local request to hang up the call. Disconnecting\n");
        sm.SM_SetCallVoipState(CS_Idle);
        sm.SM_SetCallPstnState(CS_Idle);
        if (!sm.bVOIPModeIsDefault) {
            sm.SM2P_SetPhoneConnection(PC_PSTN);
        } else {
            sm.SM2P_SetPhoneConnection(PC_VOIP);
            sm.SM_HW_Patch(1, 0);
        }
        return true;
    }

    if (sm.phoneConnection == PC_PSTN) {
        // Without a softphone there is no other side to switch to, so the keys open the local IVR
        // instead, provided the handset is lifted. True is returned even on hook, which keeps the
        // keys from being sent as digits.
        if (sm.bNoSoftPhoneConfiguration) {
            if (sm.hookState == HS_OffHook) sm.EnterLocalIVR();
            return true;
        }
        // In this configuration one side takes over from the other: the state that is left becomes
        // idle and the other is set at once, with no look at held or waiting calls or at whether
        // the agent runs.
        if (sm.bTransparentSoftPhoneConfiguration) {
            SD_TRACE(0, "bTransparentSoftPhoneConfiguration == TRUE\n");
            sm.SM_SetCallPstnState(CS_Idle);
            sm.SM_SetCallVoipState(CS_ActiveCall);
            sm.SM2V_Call_OffHold_VOIP();
            sm.SM_SetPhoneConnection(PC_VOIP);
            HoldPstnLineForVoip(sm, false);
            return true;
        }
        if (sm.bAgentRunning) {
            SD_TRACE(0, "bTransparentSoftPhoneConfiguration == FALSE\n");
            // The VoIP call is resumed or answered before the PSTN side becomes idle and the
            // telephone moves. The switch gives up the PSTN call, where the hold command would
            // keep it.
            TakeBackVoipCall(sm);
            sm.SM_SetCallPstnState(CS_Idle);
            HoldPstnLineForVoip(sm, true);
        } else {
            SD_TRACE(0, "Agent is not running. Ignoring switch sequence\n");
        }
        ArmSwapDetectorTester(sm);
        return true;
    }

    if (sm.phoneConnection == PC_VOIP) {
        // Without a line the switch is refused before a state has changed, so the VoIP call goes
        // on undisturbed.
        if (NoPstnLine(sm)) return false;
        if (sm.bTransparentSoftPhoneConfiguration) {
            sm.SM_SetCallPstnState(CS_Dialtone);
            sm.SM_SetCallVoipState(CS_Idle);
            sm.SM_SetPhoneConnection(PC_PSTN);
            return true;
        }
        // The PSTN side continues from where it was: an idle line gets a dial tone, and a held or
        // waiting call becomes active. The waiting tone is stopped just for the call that was
        // waiting.
        switch (sm.callPstnState) {
            case CS_Idle:
                sm.SM_SetCallPstnState(CS_Dialtone);
                break;
            case CS_CallOnHold:
                sm.SM_SetCallPstnState(CS_ActiveCall);
                break;
            case CS_CallWaiting:
                sm.SM_SetCallPstnState(CS_ActiveCall);
                sm.SM2P_StopCallWaitingTone();
                break;
            default:
                break;
        }
        sm.SM_SetCallVoipState(CS_Idle);  // the VoIP call is hung up
        sm.SM_AlternatePhoneConnection();
        return true;
    }
    return false;
}

bool CommandHold(StateMachine& sm) {
    // Hold is refused while a call is still being set up on either side, and in configurations
    // where the telephone has no second side to hold for.
    if (sm.eIVRState != IVRS_IDLE || sm.bNoSoftPhoneConfiguration ||
        sm.bTransparentSoftPhoneConfiguration || sm.callVoipState == CS_OutgoingCall ||
        sm.callPstnState == CS_OutgoingCall) {
        return false;
    }

    if (BothCallsJoined(sm)) {
        // The legs of a forwarded call belong to two outside parties, so the call cannot be split.
        // The switch command is the one that ends it.
        if (sm.SM2P_GetCallFwInProcess()) return false;
        SD_TRACE(0, "STATE_MACHINE: Request to split the conference call\n");
        if (!sm.bConferenceSplit) {
            SD_TRACE(0,
                     "STATE_MACHINE: conference call split not supported in current "
                     "configuration\n");
            return false;
        }
        // A split leaves the user talking on the PSTN line with the VoIP call on hold. Setting
        // PC_PSTN also ends the full sampling used by the conference.
        sm.SM_SetCallVoipState(CS_CallOnHold);
        sm.SM_SetCallPstnState(CS_ActiveCall);
        sm.SM2P_SetPhoneConnection(PC_PSTN);
        return true;
    }

    if (sm.phoneConnection == PC_PSTN) {
        // The dummy load is what keeps the PSTN line seized while the telephone is away. Hardware
        // without it could not hold the call, so the command is refused.
        if (!HasDummyLoad(sm)) return false;
        if (sm.bAgentRunning) {
            TakeBackVoipCall(sm);
            // A line that just gives a dial tone has no call to keep, so it becomes idle. The
            // helper is told not to move the telephone, because the call after this branch does
            // that in both cases.
            if (sm.callPstnState == CS_Dialtone) {
                sm.SM_SetCallPstnState(CS_Idle);
                HoldPstnLineForVoip(sm, false);
            } else {
                sm.SM_SetCallPstnState(CS_CallOnHold);
            }
            sm.SM_AlternatePhoneConnection();
        } else {
            SD_TRACE(0, "Agent is not running. Ignoring hold sequence\n");
        }
        ArmSwapDetectorTester(sm);
        return true;
    }

    if (sm.phoneConnection != PC_VOIP || NoPstnLine(sm)) return false;
    // The card decides whether the VoIP call may wait for the PSTN side.
    ULONG permitted = 0;
    const char* refusal = nullptr;
    // Of the three cases below, an idle line is the one without a call to take up, and it
    // overrides this value with CS_Dialtone.
    ULONG pstnNext = CS_ActiveCall;
    // The old state is kept because the field is overwritten before the test for a waiting call,
    // which decides whether the waiting tone has to be stopped.
    const ULONG pstn = sm.callPstnState;
    switch (pstn) {
        case CS_Idle:
            permitted = sm.bHoldVoipForPstnCalls;
            refusal =
                "STATE_MACHINE: Putting VOIP calls on hold for making PSTN calls is not supported "
                "in current configuration\n";
            pstnNext = CS_Dialtone;
            break;
        case CS_CallOnHold:
            permitted = sm.bHoldVoipForPstnHoldOrWaiting;
            refusal =
                "STATE_MACHINE: Putting VOIP calls on hold for switching to PSTN calls on hold is "
                "not supported in current configuration\n";
            break;
        case CS_CallWaiting:
            permitted = sm.bHoldVoipForPstnHoldOrWaiting;
            refusal =
                "STATE_MACHINE: Putting VOIP calls on hold for switching to waiting PSTN calls is "
                "not supported in current configuration\n";
            break;
        default:
            return false;
    }
    // Permission is checked before a state changes, so a refused hold leaves both calls and the
    // connection as they were.
    if (!permitted) {
        SD_TRACE(0, "%s", refusal);
        return false;
    }
    sm.SM_SetCallPstnState(pstnNext);
    if (pstn == CS_CallWaiting) sm.SM2P_StopCallWaitingTone();
    sm.SM_SetCallVoipState(CS_CallOnHold);
    sm.SM_AlternatePhoneConnection();
    return true;
}

bool CommandConference(StateMachine& sm) {
    if (sm.eIVRState != IVRS_IDLE || sm.bNoSoftPhoneConfiguration ||
        sm.bTransparentSoftPhoneConfiguration) {
        return false;
    }
    // From the PSTN side the telephone is already on the line, so the waiting or held VoIP call is
    // joined just by switching to full sampling.
    if (sm.phoneConnection == PC_PSTN && sm.callPstnState == CS_ActiveCall &&
        (sm.callVoipState == CS_CallOnHold || sm.callVoipState == CS_CallWaiting)) {
        if (sm.callVoipState == CS_CallOnHold) {
            SD_TRACE(0, "Establishing conference call\n");
        } else {
            SD_TRACE(0, "Establishing instant conference call\n");
        }
        sm.SM_SetCallVoipState(CS_ConferenceCall);
        sm.SM_SetCallPstnState(CS_ConferenceCall);
        sm.SM_SetPhoneConnection(PC_PSTN_FULL_SAMPLING);
        return true;
    }
    // From the VoIP side even an idle line may be joined, which lets the user dial a further party
    // from within the conference. A capability bit rules this out on some hardware, where a held
    // or waiting PSTN call is needed.
    const bool pstnJoinable =
        sm.callPstnState == CS_CallOnHold || sm.callPstnState == CS_CallWaiting ||
        (sm.callPstnState == CS_Idle && !(sm.Caps() & kHwCapNoIdleLineConference));
    if (sm.phoneConnection == PC_VOIP && !NoPstnLine(sm) && sm.callVoipState == CS_ActiveCall &&
        pstnJoinable) {
        sm.SM_SetCallVoipState(CS_ConferenceCall);
        sm.SM_SetCallPstnState(CS_ConferenceCall);
        // The telephone is moved to the PSTN side first; full sampling is a mode of that
        // connection and is set on top of it.
        sm.SM_AlternatePhoneConnection();
        sm.SM_SetPhoneConnection(PC_PSTN_FULL_SAMPLING);
        return true;
    }
    return false;
}

// The command just sends an event to the monitor. If the card has no recorder enabled the result
// is false, and the keys go out as digits.
bool CommandRecorder(StateMachine& sm, bool start) {
    const HWCardInterface* hw = sm.pHWCardInterface;
    if (hw == nullptr || !hw->bEnableCallRecorder) return false;
    if (start) {
        SD_TRACE(0, "Start recording command received");
        sm.SendControlEventToMonitor(CET_START_RECORDING);
    } else {
        SD_TRACE(0, "Stop recording command received");
        sm.SendControlEventToMonitor(CET_STOP_RECORDING);
    }
    return true;
}

// The same keys hold the VoIP call and resume it. In contrast to CommandHold the telephone stays
// on the VoIP side and the PSTN state is not touched.
bool CommandHoldVoipOnly(StateMachine& sm) {
    if (sm.phoneConnection != PC_VOIP) return false;
    if (sm.callVoipState == CS_ActiveCall) {
        sm.SM_SetCallVoipState(CS_CallOnHold);
        return true;
    }
    if (sm.callVoipState == CS_CallOnHold) {
        sm.SM_SetCallVoipState(CS_ActiveCall);
        sm.SM2V_Call_OffHold_VOIP();
        return true;
    }
    return false;
}

// The result tells P2SM_DTMF_Detected whether the keys have been used up. True drops them and
// notifies the call manager; false passes them on to the call.
bool RunCommand(StateMachine& sm, ULONG id) {
    switch (id) {
        case DTMF_SEQUENCE_SEND:
            sm.DialSendSequence();
            return true;
        case DTMF_SEQUENCE_SWITCH:
            return CommandSwitch(sm);
        case DTMF_SEQUENCE_HOLD:
            return CommandHold(sm);
        case DTMF_SEQUENCE_CONFERENCE:
            return CommandConference(sm);
        case DTMF_SEQUENCE_START_RECORDER:
            return CommandRecorder(sm, true);
        case DTMF_SEQUENCE_STOP_RECORDER:
            return CommandRecorder(sm, false);
        case DTMF_SEQUENCE_SET_REMINDER:
            return sm.StartReminderRecording() != 0;
        case DTMF_SEQUENCE_HOLD_VOIP_ONLY:
            return CommandHoldVoipOnly(sm);
        default:
            return false;
    }
}

// Number of leading non-zero characters of a two-key part.
ULONG PartLength(const char* part) {
    // The first character is tested before the second, so a part that begins with zero counts as
    // empty whatever follows it.
    if (part[0] == 0) return 0;
    return part[1] == 0 ? 1 : 2;
}

}  // namespace

// ---- Command key sequences ----

void StateMachine::SM_ResetCommandKeySequence() {
    SD_TRACE(0, "STATE_MACHINE: SM_ResetCommandKeySequence");
    commandKeys.LoadSequences(kBuiltInKeySequences, kBuiltInKeySequenceCount);
}

void StateMachine::P2SM_UpdateCommandKeySequence(const char* keys) {
    SD_TRACE(0, "STATE_MACHINE: P2SM_UpdateCommandKeySequence");
    if (keys == nullptr) return;
    // The send key never interrupts another sequence.
    commandKeys.AddSequence(keys + kKeySettingSend, 1, DTMF_SEQUENCE_SEND, 0, 1, 0);
    // The send sequence is one key long and would be complete before a longer sequence with the
    // same first key could be typed. With send "#" and hold "#1" the first "#" would already dial,
    // so send is disabled in that case.
    const char send = keys[kKeySettingSend];
    if (send == keys[kKeySettingHold] || send == keys[kKeySettingSwitch] ||
        send == keys[kKeySettingConference]) {
        commandKeys.DisableSequence(DTMF_SEQUENCE_SEND);
    }
    const struct {
        ULONG at;
        ULONG id;
    } parts[] = {{kKeySettingSwitch, DTMF_SEQUENCE_SWITCH},
                 {kKeySettingHold, DTMF_SEQUENCE_HOLD},
                 {kKeySettingConference, DTMF_SEQUENCE_CONFERENCE}};
    for (const auto& part : parts) {
        const ULONG length = PartLength(keys + part.at);
        // An empty part makes no call, so the setting does not replace the sequence registered for
        // that command.
        if (length != 0) commandKeys.AddSequence(keys + part.at, length, part.id, 0, 0, 0);
    }
}

// Sends the configured send keys themselves to the VoIP side, as if they had been typed there. It
// serves both the send command and the end of a number dialed for forwarding.
void StateMachine::DialSendSequence() {
    char keys[kSendKeysMax];
    const ULONG count = commandKeys.GetSequenceKeys(DTMF_SEQUENCE_SEND, keys, kSendKeysMax);
    SD_TRACE(0, "STATE_MACHINE: DialSendSequence. %u DTMF(s) will be sent now\n", count);
    for (ULONG i = 0; i < count; ++i) SM2V_DTMF_Detected(keys[i]);
}

// ---- Delayed digits ----

void StateMachine::SendAllDelayedDTMFs() {
    SD_TRACE(0, "STATE_MACHINE: SendAllDelayedDTMFs. %u delayed DTMF(s) will be sent now",
             delayedDigitCount);
    // The helper shortens the buffer as it sends, so after this call no digits are held.
    SendSomeDelayedDTMFs(delayedDigitCount);
}

void StateMachine::SendSomeDelayedDTMFs(ULONG n) {
    // The count is limited to the size of the buffer before it is used for reading and moving, and
    // n is limited to that count. With 3 digits held and n = 1 the first is sent, the other two
    // move to the front and the count becomes 2.
    const ULONG count = std::min(delayedDigitCount, kSmDelayedDigits);
    n = std::min(n, count);
    for (ULONG i = 0; i < n; ++i) SM2V_DTMF_Detected(delayedDigits[i]);
    std::memmove(delayedDigits, delayedDigits + n, count - n);
    delayedDigitCount = count - n;
}

// ---- Digits from the telephone ----

void StateMachine::OnPhoneDtmfDigit(char digit) {
    if (IsKeypadDigit(digit)) {
        // While an error tone sounds, keys neither start commands nor reach the call. The monitor
        // is still told about them.
        if (!bUnknownNumberToneOn && !bUserOffLineToneOn) P2SM_DTMF_Detected(digit);
        SM2V_DTMF_ToMonitor(digit);
    } else if (digit == 'A' || digit == 'D') {
        // The telephone acknowledges a call-waiting alert.
        OnCallWaitingAcknowledged();
    }
}

// Decides for each key whether it completes a command, may still become part of one and is held
// back, or is an ordinary digit. Held digits are sent in the order they were typed, ahead of the
// key that proves them to be no command.
void StateMachine::P2SM_DTMF_Detected(char key) {
    SD_TRACE(0, "STATE_MACHINE: P2SM_DTMF_Detected: %c", TracedKey(*this, key));
    SD_TRACE(0, "STATE_MACHINE: PhoneConnection = %s, VoipState = %s, PstnState = %s",
             PhoneConnectionName(phoneConnection), CallStateName(callVoipState),
             CallStateName(callPstnState));
    SM2P_StopDialTone();
    CheckForPossibleQuickOffHookConfirmation();

    char matched[kMatchedKeysRoom];
    // Goes in as the room in matched and is used afterwards as the number of keys in the completed
    // sequence.
    ULONG matchedCount = kMatchedKeysRoom;
    ULONG partialId = 0;
    ULONG partial = 0;
    const ULONG id = commandKeys.ProcessKey(key, &partialId, &partial, matched, &matchedCount);
    const ULONG delayed = delayedDigitCount;

    if (id == 0) {
        // The held digits are sent once they can no longer belong to the sequence being typed.
        // With one digit held and partial 0, that digit goes out and the new key follows it. With
        // none held and partial 1, the comparison 0 >= 1 fails and the key is held below.
        if (delayed >= partial) {
            SendAllDelayedDTMFs();
            if (partial != 0) {
                // The old digits have just been sent, and this key begins a new possible sequence,
                // so it becomes the sole held digit.
                delayedDigits[0] = key;
                delayedDigitCount = 1;
            } else {
                SD_TRACE(0, "STATE_MACHINE: P2SM_DTMF_Detected. Sending the DTMF as is\n");
                SM2V_DTMF_Detected(key);
                // The first digit that really goes out ends the dial-tone state. Keys that are
                // held back do not, since they may turn out to be a command.
                if (phoneConnection == PC_PSTN && callPstnState == CS_Dialtone) {
                    SM_SetCallPstnState(CS_ActiveCall);
                }
            }
        } else if (delayed < kSmDelayedDigits) {
            delayedDigits[delayed] = key;
            delayedDigitCount = delayed + 1;
        }
        return;
    }

    if (g_DspTraceLevel >= 0) {
        char traced[kMatchedKeysRoom];
        ULONG i = 0;
        // The loop stops one place before the end of the array, which leaves room for the
        // terminating zero written after it.
        for (; i < matchedCount && i + 1 < kMatchedKeysRoom && matched[i] != 0; ++i) {
            traced[i] = TracedKey(*this, matched[i]);
        }
        traced[i] = 0;
        SDPrint("STATE_MACHINE: P2SM_DTMF_Detected: %s DTMF sequence detected: %s\n",
                CommandSequenceName(id), traced);
    }
    // Digits typed before the sequence began go out first.
    if (delayed >= matchedCount) SendSomeDelayedDTMFs(delayed - matchedCount + 1);
    // The key that completes a sequence is not in the buffer, so a two-key match leaves one held
    // digit that belongs to it. With three held, 3 - 2 + 1 = 2 older digits have been sent by now
    // and one remains.
    if (RunCommand(*this, id)) {
        NotifyCallManagerEvent();
    } else {
        SD_TRACE(0, "STATE_MACHINE: P2SM_DTMF_Detected. Sequence not processed\n");
        // A refused sequence is treated as plain digits: the held keys go first and the completing
        // key follows, so "##" reaches the call as two hashes in the right order.
        SendAllDelayedDTMFs();
        SD_TRACE(0, "STATE_MACHINE: P2SM_DTMF_Detected. Sending the DTMF as is\n");
        SM2V_DTMF_Detected(key);
    }
    // After a command that was carried out the held keys have served their purpose and are
    // discarded; sending them would let the other party hear the command.
    delayedDigitCount = 0;
}

// ---- The local IVR ----

void StateMachine::EnterLocalIVR() {
    SD_TRACE(0, "TAM mode. Entering local IVR\n");
    // The telephone is moved to the VoIP side and that side set to idle before the IVR state is
    // entered, so the prompts are not mixed with a call. StopLocalIVR is the way back.
    SM_SetPhoneConnection(PC_VOIP);
    SM_SetCallVoipState(CS_Idle);
    // The PSTN line is held just when both the policy asks for it and the hardware has a dummy
    // load.
    if (bConnectDummyLoadDuringVOIPCalls && HasDummyLoad(*this)) {
        SD_TRACE(0, "bConnectDummyLoadDuringVOIPCalls == TRUE\n");
        SM_SetPstnLineOnHold(1);
    }
    SM_SetIVRState(IVRS_LOCAL_TAM);
    const ULONG zero = 0;
    SendIVRMessage(IVR_START, IVR_CX_DIRECT, 1, &zero, sizeof(zero), 0);
    ResetEnergyDetector(1);
    ResetBusyDetectorState();
    bLeaveMessageMode = 0;
}

void StateMachine::StopLocalIVR() {
    // Where the telephone returns to depends on the configuration and not on where it came from:
    // without a softphone to the PSTN line with a dial tone, otherwise to an idle VoIP side with a
    // dial tone of its own.
    if (bNoSoftPhoneConfiguration) {
        SD_TRACE(0, "TAM mode. Stopping local IVR, returning to PSTN\n");
        SM_SetPhoneConnection(PC_PSTN);
        SM_SetCallPstnState(CS_Dialtone);
    } else {
        SD_TRACE(0, "Stopping local IVR, returning to VOIP\n");
        SM_SetCallVoipState(CS_Idle);
        SM2P_StartDialTone();
        SendControlEventToMonitor(CET_LOCAL_CALL_STARTED);
    }
    // The session is closed last, after the states and the connection have been set for the time
    // after it. Both branches need this.
    EndIvrSession();
}

// ---- Notifications of the agent's IVR sessions ----

void StateMachine::IVR2SM_ProcessIvrEvent(const IMM* msg) {
    switch (msg->Message) {
        case IVR_CM_CONNECT_TO: {
            // Str1: the kind at byte 4, the number from byte 8.
            const IvrParams params = mirel::protocol::IvrParamsDecode(msg->Str1);
            // The extra character is for a terminating zero, because a number that fills the whole
            // field has none of its own.
            char number[kIvrArgSize + 1];
            SmFieldText(params.Arg, kIvrArgSize, number, sizeof(number));
            IVR2SM_ProcessConnectTo(number, params.Context);
            break;
        }
        case IVR_TERMINATE_REQUEST:
            IVR2SM_ProcessTerminateRequest();
            break;
        case IVR_CM_GOTO_VOICE_MAIL:
            IVR2SM_ProcessGotoVoiceMail();
            break;
        case IVR_SET_TIMEOUT_FOR_LEAVE_MESSAGE_MODE:
            IVR2SM_ProcessLeaveMessageTimeout();
            break;
        case IVR_MESSAGE_RECORDING_BEGAN: {
            char fileName[kSmFileNameSize];
            // The name is copied into a bounded local string first, so the handler gets terminated
            // text even if the data of the message has no zero.
            SmFieldText(msg->Data, sizeof(msg->Data), fileName, sizeof(fileName));
            IVR2SM_ProcessMessageRecordingBeganNotification(fileName);
            break;
        }
        case IVR_MESSAGE_RECORDED:
            IVR2SM_ProcessMessageRecordedNotification();
            break;
        default:
            break;
    }
}

// The IVR state tells the direction of the forwarding: a call that came in on the PSTN line goes
// out on the softphone, and the other way round. In another state just the energy detector and the
// leave-message mode are reset.
void StateMachine::IVR2SM_ProcessConnectTo(const char* number, ULONG kind) {
    const char* given = number != nullptr ? number : "";
    if (eIVRState == IVRS_PSTN_CALL) {
        // PSTN -> VoIP: the agent dials the number on the softphone.
        SM_SetIVRState(IVRS_IDLE);
        bCallFwPstnToVoip = 1;
        // A number in the message takes precedence; an empty one falls back to the number stored
        // with the parameters of the IVR session.
        const char* dial = given[0] != 0 ? given : oIVRTriggeredByPSTNParams.PhoneNumber;
        SD_TRACE(0, "Forwarding call PSTN -> VOIP: %s\n", dial);
        for (const char* p = dial; *p != 0 && p < dial + kSmTextSize; ++p) SM2V_DTMF_Detected(*p);
        // The send keys after the number tell the softphone that dialing is complete, as a user
        // would do by hand.
        DialSendSequence();
        SendIVRMessage(IVR_TERMINATE, IVR_CX_NOTICE, 0, nullptr, 0, 0);
        SendControlEventToMonitor(CET_PASS_THROUGH_CALL_STARTED);
        NotifyCallManagerEvent();
    } else if (eIVRState == IVRS_VOIP_CALL) {
        // VoIP -> PSTN: the line is seized and the number dialed on it.
        SM_SetIVRState(IVRS_IDLE);
        // Both the line and the means to seize it are checked first. If either is lacking the VoIP
        // call is ended, because the IVR has already let go of it, and the IVR is still told to
        // terminate further down.
        if (NoPstnLine(*this)) {
            SD_TRACE(0, "PSTN line not available. Cannot forward the call VOIP -> PSTN\n");
            SM_SetCallVoipState(CS_Idle);
        } else if (!HasDummyLoad(*this)) {
            SD_TRACE(0, "PSTN hook control unavailable. Cannot forward the call VOIP -> PSTN\n");
            SM_SetCallVoipState(CS_Idle);
        } else {
            bCallFwVoipToPstn = 1;
            AttachPstnLineForForwarding();
            // For this kind the line is joined without dialing, so neither the given nor the
            // stored number is used.
            if (kind == kConnectAttachPstnLine) {
                SD_TRACE(0, "Forwarding call VOIP -> PSTN. Attaching PSTN line\n");
                bAttachPstnLine = 1;
            } else {
                const char* dial = given[0] != 0 ? given : oIVRTriggeredByVOIPParams.PhoneNumber;
                SD_TRACE(0, "Forwarding call VOIP -> PSTN: %s\n", dial);
                if (pSequenceDialer != nullptr) {
                    // Dialing is left to the sequence dialer, which starts after a pause of 1000
                    // ms; this call does not wait for the number to be dialed.
                    pSequenceDialer->Start(dial, kForwardDialFirstPauseMs);
                }
            }
            SendControlEventToMonitor(CET_PASS_THROUGH_CALL_STARTED);
        }
        SendIVRMessage(IVR_TERMINATE, IVR_CX_NOTICE, 0, nullptr, 0, 0);
        NotifyCallManagerEvent();
    }
    ResetEnergyDetector(0);
    bLeaveMessageMode = 0;
}

void StateMachine::IVR2SM_ProcessTerminateRequest() {
    // Read in advance, because the branches below end the session and the state would no longer
    // show that there had been one to report.
    const bool active = eIVRState != IVRS_IDLE;
    switch (eIVRState) {
        case IVRS_PSTN_CALL:
        case IVRS_VOIP_CALL:
            SM_SetIVRState(IVRS_IDLE);
            SM_SetCallVoipState(CS_Idle);
            SM_SetCallPstnState(CS_Idle);
            // Both calls are ended whichever side the IVR was serving, so the telephone goes back
            // to its default connection and not to the side of the call.
            SM2P_SetPhoneConnection(DefaultPhoneConnection());
            SendIVRMessage(IVR_TERMINATE, IVR_CX_NOTICE, 0, nullptr, 0, 0);
            break;
        case IVRS_LOCAL_TAM:
        case IVRS_RECORDING_REMINDER_MESSAGE:
        case IVRS_PLAYING_REMINDER:
            // These sessions were run for the user at the telephone and have no outside call to
            // hang up, so they end in the same way as with the switch command.
            StopLocalIVR();
            break;
        default:
            break;
    }
    if (active) NotifyCallManagerEvent();
    ResetEnergyDetector(0);
    bLeaveMessageMode = 0;
}

void StateMachine::IVR2SM_ProcessGotoVoiceMail() {
    if (eIVRState == IVRS_LOCAL_TAM || eIVRState == IVRS_PSTN_CALL) {
        // The flag has to be set before the IVR state becomes idle, since the test reads that
        // state. A caller from the PSTN line reaches voice mail through forwarding, while the
        // local user is on the VoIP side already and needs none.
        if (eIVRState == IVRS_PSTN_CALL) bCallFwPstnToVoip = 1;
        SM_SetIVRState(IVRS_IDLE);
        SendIVRMessage(IVR_TERMINATE, IVR_CX_NOTICE, 0, nullptr, 0, 0);
        SM2V_GoToVoiceMail();
        NotifyCallManagerEvent();
    }
    ResetEnergyDetector(0);
    bLeaveMessageMode = 0;
}

void StateMachine::IVR2SM_ProcessLeaveMessageTimeout() {
    // The mode belongs to a running session. A late message that arrives after its end must not
    // switch it on, since the handlers that end a session also clear it.
    if (eIVRState == IVRS_IDLE) return;
    ResetEnergyDetector(1);
    bLeaveMessageMode = 1;
}

void StateMachine::IVR2SM_ProcessMessageRecordingBeganNotification(const char* fileName) {
    if (eIVRState != IVRS_RECORDING_REMINDER_MESSAGE || fileName == nullptr) return;
    SD_TRACE(0, "IVR2SM_ProcessMessageRecordingBeganNotification(). Message file name = %s\n",
             fileName);
    // The name is kept because the later notification that the message was recorded brings none
    // with it.
    SmFieldText(fileName, kSmFileNameSize, recordedMessageFileName, kSmFileNameSize);
    bRecordingBegan = 1;
}

void StateMachine::IVR2SM_ProcessMessageRecordedNotification() {
    // Without the earlier notification there would be no valid file name to report, so a recording
    // that was not seen to begin is ignored.
    if (eIVRState != IVRS_RECORDING_REMINDER_MESSAGE || !bRecordingBegan) return;
    StopLocalIVR();
    // The length includes the terminating zero, so "a.wav" is sent as 6 bytes and the receiver
    // gets a complete string.
    SendReminderMessage(kReminderMessageRecorded, recordedMessageFileName,
                        static_cast<ULONG>(std::strlen(recordedMessageFileName) + 1));
}
