// The telephony states of the state machine and their trace names.
#pragma once

#include "platform/kernel/ntdef.h"

// Hook state of the telephone.
enum HookState : ULONG { HS_OffHook = 0, HS_OnHook = 1, HS_Irrelevant = 2 };

// Where the telephone is connected.
enum PhoneConnection : ULONG {
    PC_VOIP = 0,
    PC_PSTN = 1,
    PC_VOICEMAIL = 2,
    // PSTN line with its audio processed by the PC: stored as PC_PSTN, passed
    // to the hardware as 3.
    PC_PSTN_FULL_SAMPLING = 3,
    PC_UNKNOWN = 4,  // "no valid value": the next report always goes out
};

// State of the PSTN line.
enum LineState : ULONG {
    LS_Error = 0,
    LS_PstnLinePresent = 1,
    LS_PstnLineNotPresent = 2,
    LS_PstnLineActive = 3,
    LS_PstnParallelPhoneActive = 4,
};

// State of one call (kept for the VoIP and the PSTN call separately).
enum CallState : ULONG {
    CS_Idle = 0,
    CS_Dialtone = 1,
    CS_IncomingCall = 2,
    CS_OutgoingCall = 3,
    CS_ActiveCall = 4,
    CS_CallTermination = 5,
    CS_CallOnHold = 6,
    CS_CallWaiting = 7,
    CS_ConferenceCall = 8,
};

// Command key sequences.
enum CommandSequence : ULONG {
    DTMF_SEQUENCE_UNKNOWN = 0,
    DTMF_SEQUENCE_SEND = 1,
    DTMF_SEQUENCE_SWITCH = 2,
    DTMF_SEQUENCE_HOLD = 3,
    DTMF_SEQUENCE_CONFERENCE = 4,
    DTMF_SEQUENCE_START_RECORDER = 5,
    DTMF_SEQUENCE_STOP_RECORDER = 6,
    DTMF_SEQUENCE_SET_REMINDER = 7,
    DTMF_SEQUENCE_HOLD_VOIP_ONLY = 8,
};

// IVR state.
enum IVRState : ULONG {
    IVRS_IDLE = 0,
    IVRS_LOCAL_TAM = 1,
    IVRS_PSTN_CALL = 2,
    IVRS_VOIP_CALL = 3,
    IVRS_RECORDING_REMINDER_MESSAGE = 4,
    IVRS_PLAYING_REMINDER = 5,
};

// Recorder control events (posted on "VCLCTRL").
enum ControlEvent : ULONG {
    CET_START_RECORDING = 1,
    CET_STOP_RECORDING = 2,
    CET_LOCAL_CALL_STARTED = 3,
    CET_LOCAL_CALL_ENDED = 4,
    CET_PASS_THROUGH_CALL_STARTED = 5,
    CET_PASS_THROUGH_CALL_ENDED = 6,
};

// Trace names, looked up by value; values outside a table give its last name.
const char* HookStateName(ULONG hook);
const char* PhoneConnectionName(ULONG pc);
const char* LineStateName(ULONG line);
const char* CallStateName(ULONG state);
const char* CommandSequenceName(ULONG id);
