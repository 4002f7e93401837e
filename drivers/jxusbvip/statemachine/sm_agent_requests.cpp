// The clients' requests that SM_GetIncomingEvent hands on besides the
// softphone's call progress: the agent's status and events, the softphone's
// errors, the debug and production-test commands of the tester and the
// monitor, and the reminder requests. Every text is read within its IMM
// field and kept terminated.
#include <cstring>

#include "drivers/jxusbvip/dsp/caller_id.h"
#include "drivers/jxusbvip/dsp/dtmf_gen.h"
#include "drivers/jxusbvip/dsp/fdlec.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"
#include "protocol/le.h"

namespace {

// NotifyAgentStatus infos.
constexpr ULONG AgentAlive = 0;
constexpr ULONG AgentConnectedToVoip = 1;
constexpr ULONG AgentDisconnectedFromVoip = 2;
constexpr ULONG AgentClosing = 3;
constexpr ULONG AgentEnterVoicemailMode = 4;
constexpr ULONG AgentNoSoftPhone = 6;
constexpr ULONG AgentTransparentSoftPhone = 7;
constexpr ULONG AgentRecording = 8;
constexpr ULONG AgentNotRecording = 9;
constexpr ULONG AgentPlaybackIsStartedAfterAnswer = 10;

// MSG_TYPE_AGENT_EVENT message 2: the agent chooses the phone connection.
constexpr ULONG kAgentSetPhoneConnection = 2;

// MSG_TYPE_DEBUG_EVENT messages.
enum DebugMessage : ULONG {
    // Values 1 to 4 have no entry here, so a debug message with one of them ends in the default
    // branch, which only traces.
    kDbgCallerIdStandard = 0,
    kDbgCallerIdAmplitude = 5,
    kDbgCallerIdName = 6,
    kDbgCallerIdNumber = 7,
    kDbgCallerIdTime = 8,
    kDbgCallerIdSimulation = 9,
    kDbgRingLength = 10,
    kDbgRingPause = 11,
    kDbgSaveECCoeffs = 12,
    kDbgLoadECCoeffs = 13,
    kDbgECRetrain = 14,
    kDbgTestCoeffs = 15,
    kDbgDial = 16,
    kDbgSetPstnLineOnHold = 17,
    kDbgGetPstnLineOnHold = 18,
    kDbgFreezeSwitchFromPstn = 19,
    kDbgStartProductionTest = 20,
    kDbgStopProductionTest = 21,
    kDbgSendContinousDtmf = 22,
    kDbgHybridTest = 23,
    kDbgDcDecreaseTest = 24,
};

// MSG_TYPE_REMINDER_EVENT messages from the agent.
constexpr ULONG kReminderSet = 0;
constexpr ULONG kReminderCleared = 1;
constexpr ULONG kReminderRecord = 2;
constexpr ULONG kReminderRing = 3;
// ... and to it: the reminder ring could not start or was not answered.
constexpr ULONG kReminderRingFailed = 7;

// A tick processes 96 samples at 9600 samples per second, which is 10 ms, so 520 ticks are 5.2 s.
constexpr ULONG kPauseAfterWrongNumberTicks = 520;
// The handle of the caller-ID simulation's call.
constexpr ULONG kSimulatedCallHandle = 90212;
// The longest dial string of a debug request.
constexpr ULONG kDebugDialMax = 31;
// 200 ms of a received digit at 9600 samples per second.
constexpr ULONG kReceivedDigitSamples = 1920;

}  // namespace

// Sorts by Message first; only then does Info get its meaning, so the same Info number stands for
// different things under different messages. A message without a case is dropped with no trace.
void StateMachine::HandleAgentEvent(const IMM* msg) {
    switch (msg->Message) {
        case NotifyAgentStatus:
            HandleAgentStatus(msg->Info);
            break;
        case kAgentSetPhoneConnection:
            SM_SetPhoneConnection(msg->Info);
            break;
        case OOBDtmf:
            SD_TRACE(0, "STATE_MACHINE: DTMFDigit Received");
            // Only the first character of Str1 counts. A digit that arrives while the previous one
            // is still being played is dropped by V2SM_DTMFReceived.
            V2SM_DTMFReceived(msg->Str1[0]);
            break;
        case PlaybackSignalRequest:
            SD_TRACE(0, "STATE_MACHINE: PlaybackSignalRequest Received");
            // Any Info other than 1 is ignored, and so is the request while there is no signal
            // generator.
            if (msg->Info == 1 && pDebSig != nullptr) {
                // Str1: {type, amplitude, frequency, duration ms}.
                const auto* words = reinterpret_cast<const UCHAR*>(msg->Str1);
                // The duration becomes a count of 10 ms ticks, with the remainder dropped: 1000 ms
                // gives 100, and anything under 10 ms gives 0.
                testSignalCountdown = mirel::le::Get32(words + 12) / 10;
                StartPlaybackSignal(mirel::le::Get32(words), mirel::le::Get32(words + 4),
                                    mirel::le::Get32(words + 8));
            }
            break;
        default:
            break;
    }
}

void StateMachine::HandleAgentStatus(ULONG info) {
    switch (info) {
        // Both statuses forget the last reported connection and repeat the jack swap if one is
        // set; only AgentConnectedToVoip also marks the agent as connected.
        case AgentAlive:
        case AgentConnectedToVoip:
            // No valid value: the next phone-connection report always goes out.
            reportedPhoneConnection = PC_UNKNOWN;
            if (info == AgentConnectedToVoip) {
                SD_TRACE(0, "STATE_MACHINE: AgentConnectedToVoip");
                V2SM_AgentConnectedToVoip(1);
            }
            if (bSwapStatus) SM2V_Jack_Swap();
            break;
        case AgentDisconnectedFromVoip:
            SD_TRACE(0, "STATE_MACHINE: AgentDisconnectedFromVoip");
            V2SM_AgentConnectedToVoip(0);
            break;
        case AgentClosing:
            SD_TRACE(0, "STATE_MACHINE: AgentClosing");
            break;
        case AgentEnterVoicemailMode:
            SD_TRACE(0, "STATE_MACHINE: AgentEnterVoicemailMode");
            V2SM_ActivateLocalIVR();
            break;
        case AgentNoSoftPhone:
            // This flag and the transparent one below are only raised here: a later status neither
            // clears them nor makes one replace the other.
            bNoSoftPhoneConfiguration = 1;
            break;
        case AgentTransparentSoftPhone:
            bTransparentSoftPhoneConfiguration = 1;
            break;
        case AgentRecording:
            // Away from the VoIP side, recording switches the PSTN connection to full sampling
            // first; on the VoIP side the connection stays as it is. The card's record state is
            // set in both cases.
            if (phoneConnection != PC_VOIP) {
                SD_TRACE(0, "STATE_MACHINE: Making sure data transfer bit is set");
                SM2P_SetPhoneConnection(PC_PSTN_FULL_SAMPLING);
            }
            HwDo(&HWCardInterface::HW_SetRecordState, 1);
            break;
        case AgentNotRecording:
            // The return from full sampling to the plain PSTN connection waits for an idle VoIP
            // call state. With a VoIP call in any other state the connection is left alone, while
            // the card's record state is cleared regardless.
            if (phoneConnection != PC_VOIP && callVoipState == CS_Idle) {
                SM2P_SetPhoneConnection(PC_PSTN);
            }
            HwDo(&HWCardInterface::HW_SetRecordState, 0);
            break;
        case AgentPlaybackIsStartedAfterAnswer:
            SD_TRACE(0,
                     "STATE_MACHINE: AgentPlaybackIsStartedAfterAnswer notification received. "
                     "Setting bTransparentSoftPhoneConfiguration = TRUE");
            bPlaybackStartsAfterAnswer = 1;
            break;
        default:
            SD_TRACE(0, "STATE_MACHINE: MSG_TYPE_AGENT_EVENT unrecognised Info");
            break;
    }
}

// Handles the unknown user only: the tone starts and the pause is set to its full length again.
// Other errors pass without effect or trace.
void StateMachine::HandleErrorEvent(const IMM* msg) {
    if (msg->Message != ERROR_UNKNOWN_USER) return;
    SD_TRACE(0, "STATE_MACHINE: ERROR_UNKNOWN_USER");
    startUnknownNumberTone();
    SM_ResetPauseAfterWrongOrOfflineNumberTimeOut(kPauseAfterWrongNumberTicks);
}

// The message is not const because one request writes its answer into it. Requests that need the
// caller-ID object, the line echo canceller or the signal generator do nothing while that object
// is null.
void StateMachine::HandleDebugEvent(IMM* msg) {
    // One byte longer than the field, so a Str1 filled to its last byte with no terminator still
    // fits whole with one added.
    char text[sizeof(msg->Str1) + 1];
    switch (msg->Message) {
        case kDbgCallerIdStandard:
            if (pCallerID) UpdateCallerIdStandard(pCallerID, msg->Info);
            break;
        case kDbgCallerIdAmplitude:
            // Info is unsigned, the amplitude signed: 0xFFFFFFFF arrives as -1.
            if (pCallerID) UpdateCallerIdAmplitude(pCallerID, static_cast<int32_t>(msg->Info));
            break;
        case kDbgCallerIdName:
        case kDbgCallerIdNumber:
        case kDbgCallerIdTime:
            SmFieldText(msg->Str1, sizeof(msg->Str1), text, sizeof(text));
            if (pCallerID == nullptr) break;
            if (msg->Message == kDbgCallerIdName) UpdateCallerIdName(pCallerID, text);
            if (msg->Message == kDbgCallerIdNumber) UpdateCallerIdNumber(pCallerID, text);
            if (msg->Message == kDbgCallerIdTime) UpdateCallerIdTime(pCallerID, text);
            break;
        case kDbgCallerIdSimulation:
            SD_TRACE(0,
                     "STATE_MACHINE: CallerId simulation. numOfInterrupsPerRinging = %u, "
                     "numOfInterrupsBetweenRinging = %u\n",
                     numOfInterrupsPerRinging, numOfInterrupsBetweenRinging);
            // Raised before the simulated call comes in, so it is already set while
            // V2SM_Call_IncomingVoip runs.
            bCallerIdSimulation = 1;
            V2SM_Call_IncomingVoip(kSimulatedCallHandle);
            break;
        case kDbgRingLength:
            // Integer division drops the remainder: an Info of 2000 gives 200 interrupts, 9 gives
            // 0. The ring pause below is converted the same way.
            numOfInterrupsPerRinging = msg->Info / 10;
            break;
        case kDbgRingPause:
            numOfInterrupsBetweenRinging = msg->Info / 10;
            break;
        case kDbgSaveECCoeffs:
            if (pFdLineEc) FDLEC_SetCoeffsToSave(pFdLineEc);
            break;
        case kDbgLoadECCoeffs:
            if (pFdLineEc) FDLEC_GetCoeffsFromSaved(pFdLineEc);
            break;
        case kDbgTestCoeffs:
            if (pFdLineEc) FDLEC_TestCoeffs(pFdLineEc);
            break;
        case kDbgECRetrain:
            ECRetrainNeeded(0);
            break;
        case kDbgDial:
            // The size passed includes the terminator: 32 bytes for at most 31 characters.
            // callForwardNumber must therefore hold at least 32 bytes, and a longer text is cut.
            SmFieldText(msg->Str1, sizeof(msg->Str1), callForwardNumber, kDebugDialMax + 1);
            // The request borrows the call-forward dialling. Index and wait counter go back to
            // zero with it, so dialling begins at the first digit even if an earlier number was
            // only partly dialled.
            bCallFwDialing = 1;
            bCallFwNextDigitMayStart = 1;
            callForwardDigitIndex = 0;
            callForwardWaitCounter = 0;
            break;
        case kDbgSetPstnLineOnHold:
            SM_SetPstnLineOnHold(msg->Info);
            if (hardwareType == 1) setCIDType1TransmissionMode(msg->Info);
            break;
        case kDbgGetPstnLineOnHold:
            // The caller reads the answer back from its own message.
            msg->Info = SM2P_GetPstnLineOnHold();
            break;
        case kDbgFreezeSwitchFromPstn:
            SetFreezeMode(msg->Info, PC_PSTN);
            break;
        case kDbgStartProductionTest:
            // The telephone is held on the VoIP side for the whole test. Starting also clears both
            // sub-test requests, so a hybrid or DC test has to be requested after the start, not
            // before.
            SetFreezeMode(1, PC_VOIP);
            productionTestSizeCopied = 0;
            productionTestStartCountdown = 0;
            bProductionTestRunning = 1;
            productionTestResult = 1;
            bHybridTestRequested = 0;
            bDcDecreaseTestRequested = 0;
            break;
        case kDbgStopProductionTest:
            // Lifts the freeze without moving the telephone: with the first argument 0 the second
            // is only traced. productionTestResult is not reset here either, so it keeps its value
            // after the stop.
            SetFreezeMode(0, 0);
            bProductionTestRunning = 0;
            bHybridTestRequested = 0;
            bDcDecreaseTestRequested = 0;
            productionTestSizeCopied = 0;
            productionTestStartCountdown = 0;
            break;
        case kDbgSendContinousDtmf:
            if (pDebSig == nullptr) break;
            // The digit is traced only when the signal is switched on; the call below passes on
            // both on and off.
            if (msg->Info != 0) {
                SD_TRACE(0, "STATE_MACHINE: Continous Dtmf Digit = %d", msg->Str1[0]);
            }
            ContinuousDtmfSignal(msg->Info, msg->Str1[0]);
            break;
        case kDbgHybridTest:
            bHybridTestRequested = 1;
            // Frequency index and sample count restart with each request, so a repeated test does
            // not continue a half-finished one.
            productionTestFreqIndex = 0;
            productionTestSampleCount = 0;
            break;
        case kDbgDcDecreaseTest:
            bDcDecreaseTestRequested = 1;
            // Both energies are cleared so that values from an earlier run do not enter the new
            // one.
            productionTestRingEnergy[0] = 0.0f;
            productionTestRingEnergy[1] = 0.0f;
            break;
        default:
            SD_TRACE(0, "STATE_MACHINE: default");
            break;
    }
}

void StateMachine::HandleReminderEvent(const IMM* msg) {
    // As long as the field itself, terminator included, so a file name can have at most one
    // character less than Data.
    char fileName[sizeof(msg->Data)];
    switch (msg->Message) {
        case kReminderSet: {
            bReminderAvailable = 1;
            const ULONG length =
                SmFieldText(msg->Data, sizeof(msg->Data), fileName, sizeof(fileName));
            // The terminator travels with the path, hence length + 1: a path of 3 characters is
            // sent as 4 bytes.
            SendIVRMessage(IVR_STORE_REMINDER_PATH, IVR_CX_NOTICE, 0, fileName, length + 1, 1);
            break;
        }
        case kReminderCleared:
            bReminderAvailable = 0;
            bReminderRing = 0;
            bRecordingBegan = 0;
            break;
        case kReminderRecord:
            StartReminderRecording();
            break;
        case kReminderRing:
            // Without a stored reminder the ring request is dropped with no answer. Only a
            // reminder that exists but cannot be started is answered with kReminderRingFailed.
            if (!bReminderAvailable) break;
            SmFieldText(msg->Data, sizeof(msg->Data), fileName, sizeof(fileName));
            if (!TryStartingReminder(fileName)) {
                SendReminderMessage(kReminderRingFailed, nullptr, 0);
            }
            break;
        default:
            break;
    }
}

// Recording can begin from two situations: a PSTN dial tone with no VoIP call, or an off-hook
// telephone on the VoIP side with no call. In any other case it returns 0 before anything has been
// changed; 1 means the IVR was told to start.
ULONG StateMachine::StartReminderRecording() {
    if (!bReminderAvailable || eIVRState != IVRS_IDLE) return 0;
    const bool pstnDialTone =
        phoneConnection == PC_PSTN && callPstnState == CS_Dialtone && callVoipState == CS_Idle;
    const bool voipOffHook =
        phoneConnection == PC_VOIP && callVoipState == CS_Idle && hookState == HS_OffHook;
    if (pstnDialTone) {
        // From the PSTN side the telephone is first moved to the VoIP side and the PSTN call state
        // set to idle, so both branches go on from the same situation. The other branch only has
        // its dial tone to stop.
        SM_SetPhoneConnection(PC_VOIP);
        SM_SetCallPstnState(CS_Idle);
        SM_HW_Patch(1, 0);
    } else if (voipOffHook) {
        SM2P_StopDialTone();
    } else {
        return 0;
    }
    SM_SetCallVoipState(CS_ActiveCall);
    // In this state DeliverCapture sends the telephone's audio to the IVR's capture queue and
    // PlaybackPiece lets only the IVR's stream play. It is set before IVR_START goes out, so the
    // audio path is ready when the IVR begins.
    SM_SetIVRState(IVRS_RECORDING_REMINDER_MESSAGE);
    SendIVRMessage(IVR_START, IVR_CX_RECORD_REMINDER, 0, nullptr, 0, 0);
    bRecordingBegan = 0;
    return 1;
}

void StateMachine::V2SM_DTMFReceived(char digit) {
    // The buffer holds one digit and is read piece by piece, so a new tone written now would
    // change the digit in the middle of its playback.
    if (bReceivedDigitPlaying) return;
    if (pDtmfGenerator == nullptr || DtmfDigitBuffer == nullptr) return;
    // 200 ms of tone; the audio path lays it over the softphone's audio.
    pDtmfGenerator->GenerateDigitToBuffer(digit, reinterpret_cast<int16_t*>(DtmfDigitBuffer),
                                          kReceivedDigitSamples, PROCESS_SAMPLE_RATE, 0);
    // Raised once the tone is complete, and it lets OverlayReceivedDigit start copying. At 192
    // bytes per 10 ms block the 3840 bytes last 20 blocks; the overlay then clears the flag, and
    // the next digit is accepted.
    bReceivedDigitPlaying = 1;
    receivedDigitPosition = 0;
}

// Starts a local IVR session if the configuration permits one and none of any kind is running; a
// request during a session changes nothing. Where the IVR is not permitted, the user may get a
// dial tone instead.
void StateMachine::V2SM_ActivateLocalIVR() {
    if (bIVRPermitted) {
        if (eIVRState != IVRS_IDLE) return;
        SM_SetIVRState(IVRS_LOCAL_TAM);
        const UCHAR zero[4] = {};
        SendIVRMessage(IVR_START, IVR_CX_DIRECT, 1, zero, sizeof(zero), 0);
        ECRetrainNeeded(200);
        return;
    }
    SD_TRACE(0, "IVR is not supported in current configuration");
    // The tone is limited to a telephone on the VoIP side with no call, so it cannot sound into a
    // conversation.
    if (phoneConnection == PC_VOIP && callVoipState == CS_Idle) SM2P_StartDialTone();
}

// Freezing first switches the telephone to pc and then raises the flag. Unfreezing only clears the
// flag: the telephone stays on the side it was on, and pc serves the trace alone.
void StateMachine::SetFreezeMode(ULONG on, ULONG pc) {
    SD_TRACE(0, "StateMachine: SetFreezeMode=%u and Phone=%s", on, PhoneConnectionName(pc));
    if (on) {
        SM2P_SetPhoneConnection(pc);
        bFreezePhoneConnection = 1;
    } else {
        bFreezePhoneConnection = 0;
    }
}
