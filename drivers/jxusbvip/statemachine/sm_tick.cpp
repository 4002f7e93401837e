// SM_OnInterrupt, the state machine's 10 ms clock; SM_RingDetected; the
// stream and echo-canceller slots.
#include <cstring>

#include "drivers/jxusbvip/dsp/byte_queue.h"
#include "drivers/jxusbvip/dsp/dtmf_detector_envelope.h"
#include "drivers/jxusbvip/dsp/fdlec.h"
#include "drivers/jxusbvip/dsp/rate_convertor.h"
#include "drivers/jxusbvip/dsp/sw_off_hook_on_ring_det.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"
#include "protocol/imm_codes.h"
#include "protocol/ivr.h"

void StateMachine::SM_OnInterrupt(ULONG hookStateIn, ULONG lineStateIn) {
    // 1. Heartbeat: every 1000 ticks the card logs its software version.
    if (++s_heartbeatCounter >= kSmHeartbeatTicks) {
        HwGet(&HWCardInterface::HW_SetProperty, kHwPropPrintSoftwareVersion, 0);
        s_heartbeatCounter = 0;
    }

    // 2. The coefficient trace while the echo canceller trains with suppression or
    //    tracks (in block tracking only after white-noise training).
    TraceEchoCoefficients();

    // 3. Test-signal countdown.
    if (testSignalCountdown != 0 && --testSignalCountdown == 0) {
        EndPlaybackSignal();
    }

    // 4.
    SD_TRACE(6, "STATE_MACHINE: SM_OnInterrupt()");

    // 5. Digits held back while they may still start a command key sequence.
    CheckDelayedDTMFs();

    // 6. The pins; ignored while the swap switch is engaged.
    if (!bSwapSwitchOn) {
        P2SM_SetHookState(hookStateIn);
        P2SM_SetLineState(lineStateIn);
    }

    // 7.
    P2SM_TimerSwapDetectorTest();

    // 8. Capture: this tick's bytes of the codec's capture, published as they came
    //    ("SMPCAPI"), converted to 9600 into afterConvertionBuffer (n samples).
    ULONG n = 0;
    const ULONG bytes = pHWCardInterface->dwCapturePTCSize * dwHWActualCaptureSampleSize;
    auto* converted = reinterpret_cast<int16_t*>(afterConvertionBuffer);
    auto* processed = reinterpret_cast<int16_t*>(beforeConvertionBuffer);
    if (pDMA_CaptureQueue && pRateConvertorCaptureToProcess && processed && converted &&
        bytes <= dwDMAPlaybackBufferSize) {
        ByteQueue_Read(beforeConvertionBuffer, bytes, pDMA_CaptureQueue);
        SmRecorderSend("SMPCAPI", beforeConvertionBuffer, bytes);
        n = dwDMAPlaybackBufferSize / sizeof(int16_t);  // the room, then what was produced
        RateConvertor_Process(pRateConvertorCaptureToProcess, processed, bytes / 2, converted, &n);
    }
    if (n != 0) InjectCaptureSignal(converted, n);

    if (!bRingActive) {
        // 9. The processed capture, n samples at 9600 in beforeConvertionBuffer:
        //    everything after this step reads it (the detectors, the recording mix
        //    "VCLOG", the softphone's or the IVR's capture). The echo canceller, when it
        //    runs: "SMP_ECB", FDLEC_PROCESS(after -> before), a retrain after a failed
        //    quality test, "SMP_ECA"; then the silence and the busy and dial-tone
        //    checks, each able to raise bHangUpRequested. Without a running echo
        //    canceller the converted capture is taken unchanged and nothing is checked.
        if (n != 0) {
            if (CancelEcho(n)) {
                SuperviseCapture(processed, n);
            } else {
                std::memcpy(processed, converted, n * sizeof(int16_t));
            }
        }

        // 10. The call recording: the processed capture mixed with the stream playback.
        RecordCallMix(processed, n);

        //    The telephone's keys (not while the sequence dialer plays its own digits).
        if (pDtmfDetector != nullptr && n != 0 && !DialerRunning()) {
            char digits[kSmDetectedDigitsPerTick];
            pDtmfDetector->bHideDigits = eIVRState != IVRS_IDLE;
            const ULONG found =
                pDtmfDetector->Process(processed, n, digits, kSmDetectedDigitsPerTick);
            for (ULONG i = 0; i < found; ++i) OnPhoneDtmfDigit(digits[i]);
        }
    } else {
        // While the telephone rings no call is active: its capture goes on as silence.
        if (bRingOnCadence && pHookOffOnRingDetector != nullptr &&
            pHookOffOnRingDetector->bEnableSoftRingDetector && n != 0) {
            const ULONG found = pHookOffOnRingDetector->Process(converted, n);
            SmRecorderSend("SMPHOOK", converted, n * sizeof(int16_t));
            if (found == SwOffHookOnRingDet::kOffHook) {
                SD_TRACE(0, "Off hook during ring detected. Stopping ring on cadence\n");
                bRingOnCadence = 0;
                HwDo(&HWCardInterface::HW_RingStop);
            }
        }
        if (n != 0) std::memset(processed, 0, n * sizeof(int16_t));
    }

    // 11. The production test consumes the processed capture.
    ProductionTestTick(processed, n);

    // 12. A capture block handed in from outside would replace the processed
    //     capture here; no request hands one in, so none is ever pending.

    // 13. The processed capture to the softphone or the IVR, by eIVRState.
    DeliverCapture(processed, n);

    // 14. The jack-swap check runs while the phone is on hook.
    SD_TRACE(6, "STATE_MACHINE:  onInterrupt GetHookState %s", HookStateName(hookState));
    if (SM2P_GetHookState() == HS_OnHook) setHW_CheckSwapDetection();

    // 15-17. This tick's playback block: the first source that applies, the
    //        call-forward digits, then the chosen channel goes to the codec.
    PlaybackTick();

    // 18. PSTN ring time-out: no further ring for 900 ticks ends the incoming call.
    if (bPstnRinging) {
        if (pstnRingTimeOut != 0) --pstnRingTimeOut;
        if (pstnRingTimeOut == 0) {
            resetValueForIncomingPstnCall();
            if (callVoipState == CS_CallWaiting) RedispatchWaitingVoipCall();
        }
    }

    // 19. Hang-up request raised by the detectors in step 9.
    if (bHangUpRequested) {
        SD_TRACE(0, "HANG UP REQUESTED. EXECUTING\n");
        const bool ivrWasActive = eIVRState != IVRS_IDLE;
        bool reapply = false;
        if (ivrWasActive) EndIvrSession();
        const bool conference =
            (callVoipState == CS_ConferenceCall && callPstnState == CS_ConferenceCall) ||
            (callVoipState == CS_ActiveCall && callPstnState == CS_ActiveCall);
        if (conference && !SM2P_GetCallFwInProcess()) {
            SD_TRACE(0,
                     "STATE_MACHINE: Remote PSTN party of the conference call has "
                     "disconnected\n");
            setCallVoipState(CS_ActiveCall);
            SM_SetCallPstnState(CS_Idle);
            SM_SetPhoneConnection(PC_VOIP);
            SM_HW_Patch(1, 0);
        } else {
            if (conference) SendControlEventToMonitor(CET_PASS_THROUGH_CALL_ENDED);
            SM2V_Call_HangUp_VOIP();
            V2SM_Call_HangUp(currentVoipCallHandle);
            reapply = true;
        }
        bHangUpRequested = 0;
        ResetActivityDetector();
        ResetBusyDetectorState();
        if (ivrWasActive) {
            SM_SetCallPstnState(CS_Idle);
            SM_ResetHangupCallTimeOut(0);
            reapply = true;
        }
        if (reapply) SM2P_SetPhoneConnection(DefaultPhoneConnection());
    }

    // 20. Echo-canceller restart when its delay has run out.
    if (bEcRestartPending) {
        if (timeToWaitBeforeActivation != 0) --timeToWaitBeforeActivation;
        if (timeToWaitBeforeActivation == 0) {
            InitializeEchoCanceller();
            bEcRestartPending = 0;
        }
    }
}

bool StateMachine::CancelEcho(ULONG n) {
    FDLEC* ec = pFdLineEc;
    if (ec == nullptr || !ec->cfg.enable || !bEcInitialized || bDialToneOn) return false;
    auto* after = reinterpret_cast<int16_t*>(afterConvertionBuffer);
    auto* before = reinterpret_cast<int16_t*>(beforeConvertionBuffer);
    SmRecorderSend("SMP_ECB", after, n * sizeof(int16_t));
    if (!FDLEC_PROCESS(ec, after, before, n) && ecRetrainCount < FDLEC_GetNumOfMaxRetrains(ec)) {
        ++ecRetrainCount;
        ECRetrainNeeded(FDLEC_GetMSecBetweenRetrains(ec));
    }
    SmRecorderSend("SMP_ECA", before, n * sizeof(int16_t));
    return true;
}

void StateMachine::TraceEchoCoefficients() {
    const FDLEC* ec = pFdLineEc;
    if (ec == nullptr || !ec->cfg.enable) return;
    const int32_t state = FDLEC_GetState(ec);
    const bool tracks = state == EC_FAST_TRAINING_SUPPRESS || state == EC_FD_STEADY_TRACK ||
                        (state == EC_FD_TRACK && ec->cfg.whiteNoiseTrain);
    if (!tracks) return;
    if (ecCoeffTraceCountdown != 0) {
        --ecCoeffTraceCountdown;
        return;
    }
    if (g_DspTraceLevel >= 1) {
        SDPrint("***************** EC Coeffs ***************************\n");
        for (uint32_t k = 0; k < ec->echoFilterLength; ++k) {
            const SDTraceFloat f(ec->echoCoeff[k]);
            SDPrint("coeff[%3d] %c%d.%06d ", k, f.sign, f.whole, f.micro);
        }
    }
    ecCoeffTraceCountdown = kSmEcCoeffTraceTicks;
}

void StateMachine::SM_RingDetected() {
    SD_TRACE(0, "STATE_MACHINE: SM_RingDetected\n");
    SD_TRACE(0,
             "STATE_MACHINE: PhoneConnection = %s, HookState = %s, VoipState = %s, PstnState = "
             "%s, nofPstnRingToneExecuted = %u, Trigger = %u, eMode = %u, PhoneNumber = %s, "
             "bAgentConnectedToVoip = %u\n",
             PhoneConnectionName(phoneConnection), HookStateName(hookState),
             CallStateName(callVoipState), CallStateName(callPstnState), nofPstnRingToneExecuted,
             oIVRTriggeredByPSTNParams.Trigger, oIVRTriggeredByPSTNParams.eMode,
             oIVRTriggeredByPSTNParams.PhoneNumber, bAgentConnectedToVoip);
    SendApiNotification(kApiNotifyPstnRing, kApiNodePstn, 0);
    SM2V_Call_Ringing_PSTN();
    bool changed = false;
    if (!bPstnRinging) {
        P2SM_IncomingPSTNCall();
        bPstnRinging = 1;
        changed = true;
    }
    pstnRingTimeOut = kSmPstnRingTimeout;
    const CFParams& trigger = oIVRTriggeredByPSTNParams;
    if (bIVRPermitted == 1 && trigger.eMode != 0) ++nofPstnRingToneExecuted;
    if (nofPstnRingToneExecuted >= trigger.Trigger) {
        SD_TRACE(0, "TRIGGER REACHED!!!\n");
        if (!(Caps() & kHwCapDummyLoad)) {
            SD_TRACE(0, "No dummy load control on card. Answer impossible\n");
        } else if (bTransparentSoftPhoneConfiguration || bIVRPermitted != 1 ||
                   (trigger.eMode == 0 && !bNoSoftPhoneConfiguration)) {
            SD_TRACE(0,
                     "Not answering. bIVRPermitted = %u, bTransparentSoftPhoneConfiguration = %u, "
                     "oIVRTriggeredByPSTNParams.eMode = %u, bNoSoftPhoneConfiguration = %u\n",
                     bIVRPermitted, bTransparentSoftPhoneConfiguration, trigger.eMode,
                     bNoSoftPhoneConfiguration);
        } else if (eIVRState != IVRS_IDLE) {
            SD_TRACE(0, "Not answering. eIVRState = %u\n", eIVRState);
        } else if (callVoipState != CS_Idle) {
            SD_TRACE(0, "Not answering. SM2P_GetCallVoipState() = %s\n",
                     CallStateName(SM2P_GetCallVoipState()));
        } else if (hookState != HS_OnHook) {
            SD_TRACE(0, "Not answering. Phone is off hook\n");
        } else {
            // The IVR answers the line.
            const ULONG zero = 0;
            if (trigger.eMode == 1 || bNoSoftPhoneConfiguration) {
                SM_SetIVRState(IVRS_PSTN_CALL);
                SendIVRMessage(IVR_START, IVR_CX_ANSWERING_MACHINE, 1, &zero, sizeof(zero), 0);
            } else if (trigger.eMode == 2) {
                SM_SetIVRState(IVRS_PSTN_CALL);
                SendIVRMessage(IVR_START, IVR_CX_CALL_FORWARD, 1, &zero, sizeof(zero), 0);
            }
            SM_SetCallPstnState(CS_ActiveCall);
            SM_SetPstnLineOnHold(1);
            SM_SetPhoneConnection(PC_PSTN_FULL_SAMPLING);
            ResetBusyDetectorState();
            ECRetrainNeeded(200);
            nofPstnRingToneExecuted = 0;
            changed = true;
        }
    }
    if (changed) NotifyCallManagerEvent();
}

void StateMachine::SM_Reposition(ULONG capturePositionInBytes, ULONG playbackPositionInBytes) {
    SD_TRACE(0, "STATE_MACHINE: **** SM_Reposition ****\n");
    SD_TRACE(0, "STATE_MACHINE: dwCapturePositionInBytes (0x%x)(%u)\n", capturePositionInBytes,
             capturePositionInBytes);
    SD_TRACE(0, "STATE_MACHINE: dwPlaybackPositionInBytes (0x%x)(%u)\n", playbackPositionInBytes,
             playbackPositionInBytes);
    if (pDMA_CaptureQueue) {
        ByteQueue_SetPositions(pDMA_CaptureQueue, capturePositionInBytes, capturePositionInBytes);
    }
    if (pDMA_PlayBackQueue) {
        ByteQueue_SetPositions(pDMA_PlayBackQueue, playbackPositionInBytes,
                               playbackPositionInBytes);
    }
    const HWCardInterface* hw = pHWCardInterface;
    if (hw && hw->pDMAPlaybackBuffer && silentAndMaskSampleBuffer && hw->dwGapSize != 0 &&
        hw->dwGapSize <= silentBufferSize) {
        auto* out = static_cast<UCHAR*>(hw->pDMAPlaybackBuffer);
        for (ULONG at = 0; at + hw->dwGapSize <= dwDMAPlaybackBufferSize; at += hw->dwGapSize) {
            std::memcpy(out + at, silentAndMaskSampleBuffer, hw->dwGapSize);
        }
    }
    writeSilentGap(playbackPositionInBytes);
}

void StateMachine::SM_StartPlaybackStream() {
    SD_TRACE(0, "STATE_MACHINE: SM_StartPlaybackStream\n");
    if (!bStartIVROnPlayback) return;
    SD_TRACE(0, "Starting IVR\n");
    const ULONG fromSoftphone = 1;
    SendIVRMessage(IVR_START, ivrContextOnPlayback, 0, &fromSoftphone, sizeof(fromSoftphone), 0);
    bStartIVROnPlayback = 0;
    ivrContextOnPlayback = IVR_CX_NOTICE;
}

void StateMachine::SM_StopPlaybackStream() {
    SD_TRACE(0, "STATE_MACHINE: SM_StopPlaybackStream\n");
}

void StateMachine::SM_StopEchoCanceller() {
    SD_TRACE(0, "SM_StopEchoCanceller()");
    StopEchoCanceller();
    ecRetrainCount = 0;
}

void StateMachine::SM_RestartEchoCanceller() {
    SD_TRACE(0, "SM_RestartEchoCanceller()");
    if (callVoipState != CS_ActiveCall) return;
    bEcRestartPending = 1;
    timeToWaitBeforeActivation = 0;
}
