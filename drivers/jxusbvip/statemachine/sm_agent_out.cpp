// Everything the state machine tells the programs leaves through one door,
// setAPP_OutgoingEvent, as a 620-byte IMM built in the object's own outgoing
// buffer (cleared before every message). Here: the notifications that the
// state, hook, line and connection rules send, the IVR and reminder messages,
// the recorder control events and the snapshot.
#include <algorithm>
#include <cstring>

#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"
#include "protocol/le.h"

// Without a card interface or an agent callback the message is dropped and the caller is not told,
// so state set before a send stands either way.
void StateMachine::setAPP_OutgoingEvent(IMM* msg) {
    const HWCardInterface* hw = pHWCardInterface;
    if (hw == nullptr || hw->pfnCallbackToAgent == nullptr) return;
    hw->pfnCallbackToAgent(hw->pIoContext, msg, sizeof(IMM));
}

namespace {
// Clears the outgoing buffer and fills its three numbers; null when there is none.
IMM* StartMessage(IMM* out, ULONG type, ULONG message, ULONG info) {
    // Callers test for this null and skip the send; an object without a buffer stays silent while
    // its state still changes.
    if (out == nullptr) return nullptr;
    // The same buffer serves one message after another, so a text or parameter block left by the
    // last one would otherwise go out with the next.
    std::memset(out, 0, sizeof(IMM));
    out->Type = type;
    out->Message = message;
    out->Info = info;
    return out;
}
}  // namespace

void StateMachine::SendHwEvent(ULONG message, ULONG info) {
    if (IMM* msg = StartMessage(pOutgoingImm, MSG_TYPE_HW_EVENT, message, info)) {
        setAPP_OutgoingEvent(msg);
    }
}

void StateMachine::SendCallEvent(ULONG message, ULONG info) {
    if (IMM* msg = StartMessage(pOutgoingImm, MSG_TYPE_CALL_EVENT, message, info)) {
        setAPP_OutgoingEvent(msg);
    }
}

void StateMachine::SM2V_Call_Answer_VOIP() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_Answer_VOIP");
    // The handle goes out as Info, so currentVoipCallHandle must already name the call when this
    // or one of its sibling methods runs.
    SendCallEvent(CALL_STATUS_INPROGRESS, currentVoipCallHandle);
}

void StateMachine::SM2V_Call_OffHold_VOIP() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_OffHold_VOIP");
    SendCallEvent(CALL_STATUS_OFFHOLD, currentVoipCallHandle);
}

void StateMachine::SM2V_Call_HangUp_VOIP() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_HangUp_VOIP");
    SendCallEvent(CALL_STATUS_FINISHED, currentVoipCallHandle);
}

void StateMachine::SM2V_Call_Ringing_VOIP() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_Ringing_VOIP");
    SendCallEvent(CALL_STATUS_RINGING, currentVoipCallHandle);
}

void StateMachine::SM2V_Call_OnHold_VOIP() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_OnHold_VOIP");
    SendCallEvent(CALL_STATUS_LOCALHOLD, currentVoipCallHandle);
}

void StateMachine::SM2V_Call_Waiting_VOIP() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_Waiting_VOIP");
}

void StateMachine::SM2V_Call_Answer_PSTN() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_Answer_PSTN");
    SendHwEvent(NOTIFY_PSTN_INUSE, 1);
}

void StateMachine::SM2V_Call_HangUp_PSTN() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_HangUp_PSTN");
    SendHwEvent(NOTIFY_PSTN_INUSE, 0);
}

void StateMachine::SM2V_Call_Ringing_PSTN() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_Ringing_PSTN");
    SendHwEvent(NOTIFY_PSTN_RING, 1);
}

void StateMachine::SM2V_Call_OnHold_PSTN() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_OnHold_PSTN");
    // Info carries the current flag, so one method reports both hold and release; pstnLineOnHold
    // has to be updated before the call.
    SendHwEvent(NOTIFY_DUMMY_BIT, pstnLineOnHold);
}

void StateMachine::SM2V_Call_Waiting_PSTN() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Call_Waiting_PSTN");
}

void StateMachine::SM2V_HookState() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_HookState");
    SendHwEvent(NOTIFY_HOOK_STATE, hookState);
}

void StateMachine::SM2V_LineState() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_LineState");
    // Several states share a code: an active line and an active parallel phone both go out as in
    // use with Info 1, while a present line is the same code with Info 0. States not listed send
    // nothing.
    switch (lineState) {
        case LS_Error:
            SendHwEvent(NOTIFY_JACK_SWAP, 0);
            break;
        case LS_PstnLinePresent:
            SendHwEvent(NOTIFY_PSTN_INUSE, 0);
            break;
        case LS_PstnLineNotPresent:
            SendHwEvent(NOTIFY_PSTN_NOLINE, 1);
            break;
        case LS_PstnLineActive:
        case LS_PstnParallelPhoneActive:
            SendHwEvent(NOTIFY_PSTN_INUSE, 1);
            break;
        default:
            break;
    }
}

void StateMachine::SM2V_PhoneConnection() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_PhoneConnection");
    // Recorded before the send, so it changes even when the message itself is dropped.
    reportedPhoneConnection = phoneConnection;
    SendHwEvent(NOTIFY_VOIP_STATE, phoneConnection);
}

void StateMachine::SM2V_DTMF_Detected(char digit) {
    SD_TRACE(0, "STATE_MACHINE: SM2V_DTMF_Detected");
    if (eIVRState != IVRS_IDLE) return;  // the IVR hears the audio instead
    const bool forwarding = bCallFwVoipToPstn || bCallFwPstnToVoip;
    // Outside call forwarding, a digit passes only with the handset off hook on the VoIP side. Off
    // hook on PC_PSTN, for instance, it is not reported here.
    if (!forwarding && !(phoneConnection == PC_VOIP && hookState == HS_OffHook)) return;
    // The character code itself is sent, so '5' arrives as Info 53.
    SendHwEvent(NOTIFY_DTMF_KEY, static_cast<ULONG>(static_cast<LONG>(digit)));
}

void StateMachine::SM2V_Button_Pressed(ULONG button) {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Button_Pressed");
    SendHwEvent(NOTIFY_KEYPAD_EVENT, button);
}

void StateMachine::SM2V_Jack_Swap() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_Jack_Swap");
    // When swapping is not allowed, the connection, tones and hold state stay as they are and no
    // message is sent.
    if (!SwapSwitchingAllowed()) return;
    // Put the hardware into a known state before telling the programs.
    SM2P_SetPhoneConnection(PC_PSTN);
    SM2P_StopRingTone();
    SM2P_StopDialTone();
    SM2P_StopCallWaitingTone();
    SM_SetPstnLineOnHold(0);
    SendHwEvent(NOTIFY_JACK_SWAP, 0);
}

// A nonzero toData puts the bytes in Data, zero puts them in the Arg part of the parameter block.
// Longer input is cut to the field without notice, and no terminator is added beyond the zeros of
// the cleared buffer. The data must not lie in the outgoing buffer, which is cleared before the
// copy.
void StateMachine::SendIVRMessage(ULONG event, ULONG context, ULONG info, const void* data,
                                  ULONG len, ULONG toData) {
    IMM* msg = StartMessage(pOutgoingImm, MSG_TYPE_IVR_EVENT, event, info);
    if (msg == nullptr) return;
    IvrParams params{};
    params.CallId = IVR_CALL_ID;
    params.Context = context;
    if (data != nullptr && len > 0) {
        if (toData) {
            std::memcpy(msg->Data, data, std::min<size_t>(len, sizeof(msg->Data)));
        } else {
            std::memcpy(params.Arg, data, std::min<size_t>(len, sizeof(params.Arg)));
        }
    }
    // Encoding comes after the copy because Arg travels inside this block; encoded earlier, Str1
    // would carry an empty Arg.
    mirel::protocol::IvrParamsEncode(params, msg->Str1);
    setAPP_OutgoingEvent(msg);
}

// The event becomes Message and Info stays 0, so a declined ring with event 7 leaves as type 9,
// message 7, info 0. As with IVR messages, the data must lie outside the outgoing buffer.
void StateMachine::SendReminderMessage(ULONG event, const void* data, ULONG len) {
    IMM* msg = StartMessage(pOutgoingImm, MSG_TYPE_REMINDER_EVENT, event, 0);
    if (msg == nullptr) return;
    if (data != nullptr && len > 0) {
        std::memcpy(msg->Data, data, std::min<size_t>(len, sizeof(msg->Data)));
    }
    setAPP_OutgoingEvent(msg);
}

void StateMachine::SM2V_DTMF_ToMonitor(char digit) {
    SD_TRACE(0, "STATE_MACHINE: SM2V_DTMF_ToMonitor");
    SendHwEvent(NOTIFY_PHONE_DTMF_KEY, static_cast<ULONG>(static_cast<LONG>(digit)));
}

void StateMachine::SM2V_GoToVoiceMail() {
    SD_TRACE(0, "STATE_MACHINE: SM2V_GoToVoiceMail");
    if (IMM* msg = StartMessage(pOutgoingImm, MSG_TYPE_SM2AGENT_REQUEST, 0, 0)) {
        setAPP_OutgoingEvent(msg);
    }
}

void StateMachine::SM2V_UpdateNumberOfIVRVoiceMessages(ULONG count) {
    SD_TRACE(0, "STATE_MACHINE: SM2V_UpdateNumberOfIVRVoiceMessages");
    // Message 1 sets this apart from the voice-mail request, which uses 0 with the same type;
    // three waiting messages go out as message 1, info 3.
    if (IMM* msg = StartMessage(pOutgoingImm, MSG_TYPE_SM2AGENT_REQUEST, 1, count)) {
        setAPP_OutgoingEvent(msg);
    }
}

void StateMachine::ReportProductionTestResult(ULONG message, ULONG result) {
    // Both requests end with any result, whichever test it belongs to, and they are cleared before
    // the programs hear of it.
    bHybridTestRequested = 0;
    bDcDecreaseTestRequested = 0;
    SD_TRACE(0, "ReportProductionTestResult : test result = %d", static_cast<int>(result));
    SendHwEvent(message, result);
}

// This bypasses the outgoing IMM and the agent callback. The code is posted as four little-endian
// bytes, so 1 becomes 1, 0, 0, 0.
void StateMachine::SendControlEventToMonitor(ULONG code) {
    SD_TRACE(0, "SendControlEventToMonitor, EventType = %u", code);
    UCHAR record[4];
    mirel::le::Put32(record, code);
    SmRecorderPost("VCLCTRL", record, sizeof(record));
}

void StateMachine::CheckDelayedDTMFs() {
    if (delayedDigitCount == 0) return;
    // Keys that can no longer belong to the sequence in progress go out now.
    ULONG id = 0;
    ULONG stillMatching = 0;
    commandKeys.GetLongestPartial(&id, &stillMatching);
    // With five digits held and a longest partial match of two, three are sent and two stay. The
    // comparison also keeps the unsigned subtraction from wrapping.
    if (stillMatching < delayedDigitCount) SendSomeDelayedDTMFs(delayedDigitCount - stillMatching);
}

// Returns 1 once the ring has started, or 0 with nothing changed when the IVR or either line is
// busy. Starting makes the VoIP side an incoming call, so a second reminder is refused while the
// first still rings.
ULONG StateMachine::TryStartingReminder(const char* fileName) {
    if (eIVRState != IVRS_IDLE || callVoipState != CS_Idle || callPstnState != CS_Idle) {
        return 0;
    }
    RingForIncomingVoipCall();
    // At most 255 characters are kept (nothing past 256 bytes is read).
    SmFieldText(fileName, kSmFileNameSize, recordedMessageFileName, kSmFileNameSize);
    bReminderRing = 1;
    return 1;
}

void StateMachine::SM_GetSnapshot(SmSnapshot* snapshot) {
    if (snapshot == nullptr) return;
    // Only bit 0 is written; the other bits keep what the caller put there, so Flags must be
    // initialised beforehand. With ringing on, 6 becomes 7.
    snapshot->Flags = bPstnRinging ? (snapshot->Flags | 1u) : (snapshot->Flags & ~1u);
    snapshot->HookState = hookState;
    snapshot->LineState = lineState;
    // Despite the field's name this is the telephone's connection, not callVoipState.
    snapshot->VoipState = phoneConnection;
}
