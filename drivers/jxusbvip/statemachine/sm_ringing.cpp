// Ringing, caller ID and call waiting: the ring cadence of an incoming call
// timed tick by tick with the type 1 caller ID in the pause after the first
// burst and the VoIP IVR pick-up; during a call, the call-waiting cycle with
// the type 2 caller ID (alert, the telephone's DTMF acknowledgement, FSK).
// Both write into their playback channel (1 and 3) from the tick.
#include <cstdio>
#include <cstring>

#include "drivers/jxusbvip/dsp/caller_id.h"
#include "drivers/jxusbvip/dsp/dtmf_detector_envelope.h"
#include "drivers/jxusbvip/dsp/sw_off_hook_on_ring_det.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

namespace {

// Plays the sounds of an incoming VoIP call from counters that advance once per tick.
// ringTone_Control steps through pause, burst and caller ID; it lets callerId_Control send the
// prepared samples after the first burst and wind the shared counter back, then checks whether the
// IVR should take the call. callWaitingTone_Control runs a separate cycle of pause, caller ID
// exchange and tone, with byte positions that remember how far each buffer was played.
// resetValueForIncomingVoipCall and ResetCallWaitingCycle prepare these counters for a new call.
// The caller ID object holds either the call's texts or the configured ones, and the configured
// ones wait while a call's are in use.
constexpr ULONG kRingChannel = 1;
constexpr ULONG kCallWaitingChannel = 3;
constexpr ULONG kAcknowledgementTicks = 37;  // wait for the telephone's A or D
constexpr ULONG kReminderRingLimit = 20;     // unanswered bursts of a reminder
constexpr ULONG kCallerIdSimulationEnd = 90212;
constexpr ULONG kReminderNotAnswered = 7;
constexpr ULONG kIvrContextNone = 8;
constexpr ULONG kCapPstnHookControl = kHwCapDummyLoad;

// One tick of zeros, written wherever a channel has nothing else to play.
const int16_t kSilence[kSmSamplesPerTick] = {};

// One block of a rendered buffer of lengthBytes bytes at the byte position
// into channel; the position advances by a whole block.
void PlayBytes(StateMachine& sm, const int16_t* samples, ULONG lengthBytes, ULONG& positionBytes,
               ULONG channel) {
    // The position must be below the length, since the subtraction is unsigned. With ticks of 96
    // samples, a buffer of 500 bytes plays 96, 96 and 58 samples at positions 0, 192 and 384. The
    // position then stands at 576, past the end, so callers test it with less-than and not for
    // equality.
    ULONG copy = (lengthBytes - positionBytes) / sizeof(int16_t);
    if (copy > kSmSamplesPerTick) copy = kSmSamplesPerTick;
    sm.WriteToPlaybackChannel(samples + positionBytes / sizeof(int16_t), copy, channel);
    positionBytes += kSmSamplesPerTick * sizeof(int16_t);
}

}  // namespace

// ---- Values of a new call ----

void StateMachine::resetValueForIncomingVoipCall() {
    // Starting at 50 shortens the first pause: with 400 ticks between bursts, the first burst
    // begins after 350 ticks.
    ringCadenceCounter = 50;
    callerIdPosition = 0;
    nofVoipRingToneExecuted = 0;
    dtmfDigitPosition = 0;
    bCallerIdDone = 0;
    bCallFwNextDigitMayStart = 1;
    bIvrPickUpDone = 0;
}

// ---- The caller ID's texts ----

void StateMachine::TakeCallerIdOfCall(const IMM* msg) {
    if (pCallerID == nullptr) return;
    // A call that is not idle is the one the state machine holds; an idle
    // one takes the new call unless an IVR session refuses it.
    const bool ofTheCall =
        callVoipState != CS_Idle ? msg->Info == currentVoipCallHandle : eIVRState == IVRS_IDLE;
    if (!ofTheCall) {
        SD_TRACE(0, "STATE_MACHINE: the caller ID stays that of call %u, not of call %u",
                 currentVoipCallHandle, msg->Info);
        return;
    }
    // One buffer sized for Str1 serves all three fields; SmFieldText cuts a longer text to fit and
    // always terminates it.
    char text[sizeof(msg->Str1) + 1];
    SmFieldText(msg->Str1, sizeof(msg->Str1), text, sizeof(text));
    SD_TRACE(0, "UpdateCallerIdNumber: %s\n", text);
    UpdateCallerIdNumber(pCallerID, text);
    SmFieldText(msg->Str2, sizeof(msg->Str2), text, sizeof(text));
    SD_TRACE(0, "UpdateCallerIdName: %s\n", text);
    UpdateCallerIdName(pCallerID, text);
    SmFieldText(msg->Str3, sizeof(msg->Str3), text, sizeof(text));
    SD_TRACE(0, "UpdateCallerIdTime: %s\n", text);
    UpdateCallerIdTime(pCallerID, text);
    // From here SetConfiguredCallerId parks new settings instead of overwriting this call's texts,
    // until ReleaseCallerIdOfCall.
    bCallerIdOfCall = 1;
    // A softphone that names its caller only after the call began to ring
    // sends the ringing event again: the caller ID, not yet begun, carries it.
    if (bRingActive && msg->Info == currentVoipCallHandle && callVoipState == CS_IncomingCall &&
        callerIdPosition == 0 && !bCallerIdDone) {
        SD_TRACE(0, "STATE_MACHINE: GenerateCallerIdType1Buffer for the ringing call's caller");
        // The samples are rendered from the texts, so this must follow the three updates above.
        // Once callerId_Control has begun to send, the buffer is left alone.
        GenerateCallerIdType1Buffer(pCallerID, PROCESS_SAMPLE_RATE);
    }
}

void StateMachine::SetConfiguredCallerId(const char* number, const char* name) {
    if (pCallerID == nullptr) return;
    // Parked texts are copied, so the arguments need not outlive this call; a second update during
    // the same call replaces the first.
    if (bCallerIdOfCall) {
        std::snprintf(configuredCallerIdNumber, sizeof(configuredCallerIdNumber), "%s", number);
        std::snprintf(configuredCallerIdName, sizeof(configuredCallerIdName), "%s", name);
        bConfiguredCallerIdWaits = 1;
        SD_TRACE(0,
                 "STATE_MACHINE: {SM_UpdateCallerIDParams} the call's caller ID stays; the "
                 "configured number and name apply when the call is over");
        return;
    }
    UpdateCallerIdName(pCallerID, name);
    UpdateCallerIdNumber(pCallerID, number);
}

// Ends the call's claim on the caller ID and applies parked texts once. Without parked texts, the
// object keeps the last call's number and name.
void StateMachine::ReleaseCallerIdOfCall() {
    bCallerIdOfCall = 0;
    if (!bConfiguredCallerIdWaits) return;
    bConfiguredCallerIdWaits = 0;
    SD_TRACE(0, "STATE_MACHINE: the configured caller ID number and name apply");
    if (pCallerID == nullptr) return;
    UpdateCallerIdName(pCallerID, configuredCallerIdName);
    UpdateCallerIdNumber(pCallerID, configuredCallerIdNumber);
}

// ---- Ring cadence ----

void StateMachine::ringTone_Control() {
    // Returning here leaves the counter where it is, so the cadence stands still rather than
    // running on silently.
    if (SM2P_GetDummyBitHwPatch()) {
        SD_TRACE(0, "STATE_MACHINE: *** No Ring Tone ***");
        return;
    }
    const ULONG P = numOfInterrupsPerRinging;
    const ULONG B = numOfInterrupsBetweenRinging;
    // A reference to the member, because callerId_Control winds the same counter back and the
    // tests below must see the new value.
    ULONG& c = ringCadenceCounter;
    const CFParams& ivr = oIVRTriggeredByVOIPParams;
    const bool candidate = !bTransparentSoftPhoneConfiguration && bIVRPermitted == 1 &&
                           ivr.eMode != 0 && !bReminderRing && bCallForwardPrevented != 1;

    // While the caller ID is unsent the counter runs on past the burst. With P = 100 and B = 400,
    // the burst ends at 500, the DC state changes at 520 and the caller ID starts at 551. Once it
    // is done, the transmission mode is switched back at 390 of the wound-back count, ten ticks
    // before the second burst.
    if (nofVoipRingToneExecuted == 1) {
        if (c == B + P + 20) {
            SD_TRACE(0,
                     "200 ms (20 interrupts) passed since the end of the first ring. Setting "
                     "DC_HIGH_VOLTAGE");
            setHW_DC_State(1);
        }
        if (c > B + P + 50) callerId_Control();
        if (c == B - 10 && bCidTransmissionModePatch) {
            SD_TRACE(0, "STATE_MACHINE: Patch for Australia CallerID type 1 - switching off patch");
            bCidTransmissionModePatch = 0;
            if (hardwareType != 1) setCIDType1TransmissionMode(0);
            if (pHookOffOnRingDetector != nullptr) pHookOffOnRingDetector->Reset();
        }
    }

    if (c == B) {
        // The count is of finished bursts, so a reminder rings 20 times and stops where the 21st
        // burst would begin.
        if (bReminderRing && nofVoipRingToneExecuted >= kReminderRingLimit) {
            SD_TRACE(0, "Reminder ring not answered after %u iterations. Stopping",
                     kReminderRingLimit);
            SM2P_StopRingTone();
            bReminderRing = 0;
            setCallVoipState(CS_Idle);
            SendReminderMessage(kReminderNotAnswered, nullptr, 0);
        } else {
            SD_TRACE(0, "STATE_MACHINE: TONE Start");
            HwDo(&HWCardInterface::HW_RingStart);
            bRingOnCadence = 1;
        }
    } else if (c == B + P) {
        SD_TRACE(0, "STATE_MACHINE: TONE Stop");
        bRingOnCadence = 0;
        HwDo(&HWCardInterface::HW_RingStop);
        ++nofVoipRingToneExecuted;
        SD_TRACE(0, "STATE_MACHINE: nofVoipRingToneExecuted = %u", nofVoipRingToneExecuted);
        SendApiNotification(kApiNotifyVoipRingEnd, kApiNodePhone, 0);
        // Before the caller ID is done the counter must not restart, or the stage after the burst
        // would never be reached. Afterwards each cycle takes exactly B + P ticks. A simulation
        // ends here too, so it normally lasts until the second burst is over.
        if (bCallerIdDone) {
            c = 0;
            if (bCallerIdSimulation) {
                bCallerIdSimulation = 0;
                V2SM_Call_Reject_Or_Busy(kCallerIdSimulationEnd);
            }
        }
    }
    if (c < B) WriteToPlaybackChannel(kSilence, kSmSamplesPerTick, kRingChannel);
    ++c;

    // Checked after the cadence step, so a burst that ended in this tick already counts. A Trigger
    // of 0 is met on the first tick.
    if (candidate && !bIvrPickUpDone && nofVoipRingToneExecuted >= ivr.Trigger &&
        eIVRState == IVRS_IDLE && hookState == HS_OnHook && callVoipState != CS_CallOnHold) {
        VoipIvrPickUp();
    }
}

// The IVR takes a VoIP call that rang long enough.
void StateMachine::VoipIvrPickUp() {
    // Mode 1 answers with the answering machine. Mode 2 forwards the call if the hardware can
    // control the PSTN hook and that line is idle, does nothing if the line is busy, and falls
    // back to the answering machine without the capability. Another mode answers the call but
    // starts no IVR.
    const ULONG mode = oIVRTriggeredByVOIPParams.eMode;
    ULONG context = kIvrContextNone;
    bool answer = true;
    if (mode == 2) {
        if (Caps() & kCapPstnHookControl) {
            if (callPstnState == CS_Idle) {
                context = IVR_CX_CALL_FORWARD;
            } else {
                answer = false;
            }
        } else {
            context = IVR_CX_ANSWERING_MACHINE;
        }
    } else if (mode == 1) {
        context = IVR_CX_ANSWERING_MACHINE;
    }
    if (answer) {
        HwDo(&HWCardInterface::HW_RingStop);
        HwDo(&HWCardInterface::HW_RingSequenceEnded);
        SM2V_Call_Answer_VOIP();
    }
    if (context != kIvrContextNone) {
        SM_SetIVRState(IVRS_VOIP_CALL);
        if (bPlaybackStartsAfterAnswer) {
            SD_TRACE(0, "IVR start is delayed until playback starts");
            // The context is kept for the delayed start, since no IVR_START is sent on this path.
            bStartIVROnPlayback = 1;
            ivrContextOnPlayback = context;
        } else {
            bStartIVROnPlayback = 0;
            const ULONG fromSoftphone = 1;
            SendIVRMessage(IVR_START, context, 0, &fromSoftphone, sizeof(fromSoftphone), 0);
        }
    }
    // A pick-up that did nothing (mode 2 while a PSTN call holds the line)
    // changes nothing for the call manager and is tried again next tick; one
    // that acted is done for this call.
    if (answer || context != kIvrContextNone) {
        bIvrPickUpDone = 1;
        NotifyCallManagerEvent();
    }
}

void StateMachine::callerId_Control() {
    if (callerIdPosition == 0) {
        SD_TRACE(0, "STATE_MACHINE: Patch for Australia CallerID type 1");
        if (hardwareType != 1) setCIDType1TransmissionMode(1);
        bCidTransmissionModePatch = 0;
    }
    // A missing caller ID object counts as zero samples, so the stage finishes on its first tick
    // and ringing goes on.
    const ULONG total = pCallerID ? static_cast<ULONG>(GetCallerIdNumOfSamples(pCallerID)) : 0;
    if (callerIdPosition < total) {
        SD_TRACE(0, "STATE_MACHINE: CallerId Start");
        ULONG copy = total - callerIdPosition;
        if (copy > kSmSamplesPerTick) copy = kSmSamplesPerTick;
        WriteToPlaybackChannel(GetCallerIdSamplesBuffer(pCallerID) + callerIdPosition, copy,
                               kRingChannel);
        callerIdPosition += copy;
        return;
    }
    SD_TRACE(0, "STATE_MACHINE: CallerId Finish");
    // Takes whole cycles off so that the caller ID uses up part of the pause instead of
    // lengthening it. With a cycle of 500, a count of 611 becomes 111 and the next burst still
    // starts 400 ticks after the last one ended. The test for zero keeps the loop from running
    // forever.
    const ULONG cycle = numOfInterrupsBetweenRinging + numOfInterrupsPerRinging;
    while (cycle != 0 && ringCadenceCounter > cycle) ringCadenceCounter -= cycle;
    bCallerIdDone = 1;
    bCidTransmissionModePatch = 1;
}

// ---- Call waiting ----

void StateMachine::ResetCallWaitingCycle() {
    // Must run before another waiting caller's ID is sent: the end of an exchange leaves the alert
    // and FSK positions and lengths as they are, and nonzero ones prevent a new alert from being
    // generated.
    callWaitingCounter = 0;
    voipCallWaitingCounter = 0;
    voipCallWaitingCounter1 = 0;
    voipCallWaitingCounter2 = 0;
    callerIdAlertLength = 0;
    callerIdFskLength = 0;
    callerIdCallWaitingTimeout = 0;
    bCallWaitingAckReceived = 0;
    bCallerIdFskStarted = 0;
}

void StateMachine::OnCallWaitingAcknowledged() {
    bCallWaitingAckReceived = 1;
    // Restarting the count gives the FSK a fixed lead. The next tick raises it to 1, the one after
    // generates the FSK, and the third begins to play it.
    callerIdCallWaitingTimeout = 0;
}

void StateMachine::SetCallerIdType2Detection(ULONG on) {
    if (pDtmfDetector != nullptr) GoerDtmfDet_SetCallerId2Mode(pDtmfDetector, on);
}

void StateMachine::callWaitingTone_Control() {
    nofVoipRingToneExecuted = 0;
    nofPstnRingToneExecuted = 0;
    ++callWaitingCounter;

    // The count keeps rising while a caller ID or tone plays, so it stays past the pause until one
    // of them sets it back to 0.
    if (callWaitingCounter < kSmCallWaitingPauseTicks) {
        if (bVoipCallWaitingToneOn) {
            SD_TRACE(6, "STATE_MACHINE: buffer to zero only voipcallwaiting");
            WriteToPlaybackChannel(kSilence, kSmSamplesPerTick, kCallWaitingChannel);
        }
        return;
    }

    if (bCallerIdForWaitingCallPending) {
        const int16_t* samples = pCallerID ? GetCallerIdSamplesBuffer(pCallerID) : nullptr;
        // Both values are zero only before the alert exists, so it is generated once when it has
        // samples. Lengths and positions are in bytes, and a negative sample count is taken as
        // none.
        if (voipCallWaitingCounter1 == 0 && callerIdAlertLength == 0) {
            const int32_t n =
                pCallerID ? GenerateCallerIdType2FirstBuffer(pCallerID, PROCESS_SAMPLE_RATE) : 0;
            callerIdAlertLength = static_cast<ULONG>(n > 0 ? n : 0) * sizeof(int16_t);
            SD_TRACE(0, "STATE_MACHINE: GenerateCallerIdType2FirstBuffer");
            SetCallerIdType2Detection(1);
        }
        if (voipCallWaitingCounter1 < callerIdAlertLength) {
            PlayBytes(*this, samples, callerIdAlertLength, voipCallWaitingCounter1,
                      kCallWaitingChannel);
            return;
        }
        // Without an acknowledgement, 37 silent ticks pass and control falls through to the finish
        // with no FSK sent. The FSK comes from the same buffer call as the alert, so it is
        // generated after the alert has played out.
        if (!bCallerIdFskStarted && callerIdCallWaitingTimeout < kAcknowledgementTicks) {
            if (bCallWaitingAckReceived && callerIdCallWaitingTimeout == 1) {
                const int32_t n =
                    pCallerID ? GenerateCallerIdType2SecondBuffer(pCallerID, PROCESS_SAMPLE_RATE)
                              : 0;
                callerIdFskLength = static_cast<ULONG>(n > 0 ? n : 0) * sizeof(int16_t);
                bCallerIdFskStarted = 1;
            }
            ++callerIdCallWaitingTimeout;
            WriteToPlaybackChannel(kSilence, kSmSamplesPerTick, kCallWaitingChannel);
            SD_TRACE(0, "STATE_MACHINE: callerIdCallWaitingTimeout %u", callerIdCallWaitingTimeout);
            return;
        }
        if (bCallerIdFskStarted && voipCallWaitingCounter2 < callerIdFskLength) {
            PlayBytes(*this, samples, callerIdFskLength, voipCallWaitingCounter2,
                      kCallWaitingChannel);
            return;
        }
        // Reached after the FSK or after the wait ran out. The pause starts again, and later
        // cycles play the tone, as the caller ID is no longer pending.
        bCallerIdForWaitingCallPending = 0;
        callWaitingCounter = 0;
        WriteToPlaybackChannel(kSilence, kSmSamplesPerTick, kCallWaitingChannel);
        SD_TRACE(0, "STATE_MACHINE: Finished callerId for callwaiting");
        SetCallerIdType2Detection(0);
        return;
    }

    // Without a generator the length is 0, so the tone is skipped and the cycle restarts with a
    // tick of silence.
    const ULONG patternBytes =
        pPatternGenerator
            ? static_cast<ULONG>(GetCallWaitingPatternLength(pPatternGenerator)) * sizeof(int16_t)
            : 0;
    if (pVoipCallWaitingToneBuffer != nullptr && voipCallWaitingCounter < patternBytes) {
        PlayBytes(*this, pVoipCallWaitingToneBuffer, patternBytes, voipCallWaitingCounter,
                  kCallWaitingChannel);
        return;
    }
    callWaitingCounter = 0;
    voipCallWaitingCounter = 0;
    WriteToPlaybackChannel(kSilence, kSmSamplesPerTick, kCallWaitingChannel);
}
