// Setter operations of the state machine's settings: the settings loader
// pushes each group through one of them; a setter called again overwrites.
#include <cstring>

#include "drivers/jxusbvip/dsp/caller_id.h"
#include "drivers/jxusbvip/dsp/cid_params.h"
#include "drivers/jxusbvip/dsp/debug_signals.h"
#include "drivers/jxusbvip/dsp/dtmf_detector_envelope.h"
#include "drivers/jxusbvip/dsp/dtmf_gen.h"
#include "drivers/jxusbvip/dsp/en_detector.h"
#include "drivers/jxusbvip/dsp/fdlec.h"
#include "drivers/jxusbvip/dsp/pattern_gen.h"
#include "drivers/jxusbvip/dsp/sw_off_hook_on_ring_det.h"
#include "drivers/jxusbvip/statemachine/state_machine.h"

namespace {
// Takes settings records, keeps their values in the state machine and passes them to the
// signal-processing objects that use them. Null records are ignored, and objects that may not
// exist are tested before use, so in several setters the value is stored even when nothing can
// take it yet. Texts go through SmFieldText, which bounds and terminates them, and several periods
// become counts of 10 ms ticks. Some setters act at once, moving the phone connection or rendering
// tones again. The production test thresholds are merged field by field instead of replaced as a
// whole.
void CopyTrigger(CFParams& dst, const CFParams& src) {
    // The record's text may fill its field.
    SmFieldText(src.PhoneNumber, kSmTextSize, dst.PhoneNumber, kSmTextSize);
    dst.eMode = src.eMode;
    dst.Trigger = src.Trigger;
}
}  // namespace

// Answers inside the caller's own message; the return value is 0 on every path and says nothing
// about success. The size must match the message exactly.
ULONG StateMachine::SM_GetECCoeffs(void* msg, ULONG size) {
    if (msg == nullptr || size != sizeof(CoeffsDebugMessage)) return 0;
    auto* request = static_cast<CoeffsDebugMessage*>(msg);
    switch (request->request) {
        case MSG_TYPE_GET_COEFFS:
        case MSG_TYPE_GET_NUM_OF_COEFFS: {
            uint32_t length = 0;
            const float* coeffs = FDLEC_GetCoeffs(pFdLineEc, &length);
            // The coefficients are copied if they fit the message's array, but the count is
            // reported even if they do not. A caller can therefore see a count above
            // kMaxDebugCoeffs with its array unchanged.
            if (request->request == MSG_TYPE_GET_COEFFS && coeffs != nullptr &&
                length <= kMaxDebugCoeffs) {
                std::memcpy(request->coefficients, coeffs, length * sizeof(float));
            }
            // With no canceller or a length of 0, the count stays as the caller sent it.
            if (pFdLineEc != nullptr && length != 0) request->count = length;
            break;
        }
        default:
            SD_TRACE(0, "STATE_MACHINE: default");
            break;
    }
    return 0;
}

void StateMachine::SM_UpdateIVRTriggeredByPSTNParams(const CFParams* prm) {
    if (prm == nullptr) return;
    CopyTrigger(oIVRTriggeredByPSTNParams, *prm);
    // Traces the stored copy, which is terminated; the record's text may fill its field and have
    // no end for %s to find.
    SD_TRACE(0,
             "STATE_MACHINE: {SM_UpdateIVRTriggeredByPSTNParams} eMode = %u, Trigger = %u, "
             "PhoneNumber = %s",
             oIVRTriggeredByPSTNParams.eMode, oIVRTriggeredByPSTNParams.Trigger,
             oIVRTriggeredByPSTNParams.PhoneNumber);
}

void StateMachine::SM_UpdateIVRTriggeredByVOIPParams(const CFParams* prm) {
    if (prm == nullptr) return;
    CopyTrigger(oIVRTriggeredByVOIPParams, *prm);
    // Reads the copy for the same reason. ringTone_Control uses these values on its next tick, so
    // a change also reaches a call that is already ringing.
    SD_TRACE(0,
             "STATE_MACHINE: {SM_UpdateIVRTriggeredByVOIPParams} eMode = %u, Trigger = %u, "
             "PhoneNumber = %s",
             oIVRTriggeredByVOIPParams.eMode, oIVRTriggeredByVOIPParams.Trigger,
             oIVRTriggeredByVOIPParams.PhoneNumber);
}

void StateMachine::SM_UpdateTollBypassParams(const TBParams* prm) {
    if (prm == nullptr) return;
    // The Pin may fill its field, so it is cut to one character less than the destination and
    // terminated.
    SmFieldText(prm->Pin, kSmTextSize, oTollBypassParams.Pin, kSmTextSize);
    oTollBypassParams.Timeout = prm->Timeout;
    // The PIN is never traced.
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateTollBypassParams} Timeout = %u",
             oTollBypassParams.Timeout);
}

void StateMachine::SM_UpdateCommandKeySequence(const char* keys) {
    if (keys == nullptr) return;
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateCommandKeySequence}");
    P2SM_UpdateCommandKeySequence(keys);
}

void StateMachine::SM_UpdateDtmfGenPrms(const DtmfGenPrms* prm) {
    if (prm == nullptr) return;
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateDtmfGenPrms}");
    // Kept in dialerCfg even when there is no dialer yet, while the generator below gets the
    // record only if it exists.
    dialerCfg.digitMs = prm->dtmfLength;
    dialerCfg.interDigitMs = prm->silencePeriod;
    if (pSequenceDialer != nullptr) pSequenceDialer->SetConfig(dialerCfg);
    if (pDtmfGenerator != nullptr) pDtmfGenerator->UpdatePrms(PROCESS_SAMPLE_RATE, prm);
    // Milliseconds to ticks, rounded down: 55 gives 5, and anything under 10 gives 0.
    silenceDtmfPeriod = prm->silenceBeforeDtmfs / 10;
}

void StateMachine::SM_UpdateOffhookTimeLength(ULONG ticks) {
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateOffhookTimeLength} ticks = %u", ticks);
    // Sets the configured value and the one in use together, so the new time holds without a
    // restart.
    configuredHookTimeOut = ticks;
    globalHookTimeOut = ticks;
}

void StateMachine::SM_UpdateHardwareType(ULONG type) {
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateHardwareType} hardwareType = %u", type);
    hardwareType = type;
    // The detector's high impedance setting has two sources. Here it follows highImpedance, but
    // when the dummy-bit flag is set this branch stays out, so that the value chosen by
    // SM_SetCIDCircuitControlledByDummyBitOnlyFlag is not overwritten.
    if (type == 1 && pDtmfDetector && !bCIDCircuitControlledByDummyBitOnly) {
        GoerDtmfDet_SetHighImpedanceAlgorithm(pDtmfDetector, highImpedance);
    }
}

void StateMachine::SM_SetVOIPModeAsDefault(ULONG flag) {
    SD_TRACE(0, "STATE_MACHINE: {SM_SetVOIPModeAsDefault} bIsDefault = %u", flag);
    bVOIPModeIsDefault = flag;
    // Only exactly 1 selects VoIP; every other value takes the branch back to PSTN. The flag is
    // stored in either case, even if the present calls do not allow the connection to change now.
    if (flag == 1) {
        if (phoneConnection != PC_PSTN) return;
        if (callPstnState == CS_Idle) {
            // With the PSTN idle there is no call to disturb, so the connection alone changes.
            SM_SetPhoneConnection(PC_VOIP);
        } else if (callPstnState == CS_Dialtone && callVoipState == CS_Idle) {
            // The PSTN line has got no further than its dial tone, so it can be given up. The
            // connection moves first, then the PSTN state is cleared, and the VoIP side takes over
            // as an active call or with a dial tone of its own. In later PSTN states nothing is
            // moved.
            SM_SetPhoneConnection(PC_VOIP);
            SM_SetCallPstnState(CS_Idle);
            if (bTransparentSoftPhoneConfiguration) {
                SD_TRACE(0,
                         "bTransparentSoftPhoneConfiguration == TRUE, no dialtone will be "
                         "generated");
                SM_SetCallVoipState(CS_ActiveCall);
            } else {
                SM2P_StartDialTone();
            }
        }
    } else if (phoneConnection == PC_VOIP && callVoipState == CS_Idle && hookState == HS_OnHook) {
        SM_SetPhoneConnection(PC_PSTN);
    }
}

void StateMachine::SM_SetDummyLoadPolicyDuringVOIPCalls(ULONG flag) {
    SD_TRACE(0,
             "STATE_MACHINE: {SM_SetDummyLoadPolicyDuringVOIPCalls} "
             "bConnectDummyLoadDuringVOIPCalls = %u",
             flag);
    bConnectDummyLoadDuringVOIPCalls = flag;
}

void StateMachine::SM_SetCIDCircuitControlledByDummyBitOnlyFlag(ULONG flag) {
    SD_TRACE(0,
             "STATE_MACHINE: {SM_SetCIDCircuitControlledByDummyBitOnlyFlag} "
             "bCIDCircuitControlledByDummyBitOnly = %u",
             flag);
    bCIDCircuitControlledByDummyBitOnly = flag;
    // With the flag at 1, the line's hold state decides the high impedance setting. Clearing the
    // flag leaves the detector as it is; a later SM_UpdateHardwareType with type 1 sets it from
    // highImpedance again.
    if (flag == 1 && pDtmfDetector) {
        GoerDtmfDet_SetHighImpedanceAlgorithm(pDtmfDetector, SM2P_GetPstnLineOnHold());
    }
}

void StateMachine::SM_SetLineStateConfirmationTimeInMs(ULONG ms) {
    SD_TRACE(0, "STATE_MACHINE: {SM_SetLineStateConfirmationTimeInMs} ms = %u", ms);
    uLineStateConfirmationTime = ms;
}

void StateMachine::SM_ReportAgentRunning(ULONG flag) {
    SD_TRACE(0, "STATE_MACHINE: {SM_ReportAgentRunning} bAgentRunning = %u", flag);
    bAgentRunning = flag;
}

void StateMachine::SM_SetSwapDetectorTimer(ULONG enable, ULONG minutes) {
    SD_TRACE(0, "STATE_MACHINE: {SM_SetSwapDetectorTimer} enable = %u, minutes = %u", enable,
             minutes);
    // Minutes to 10 ms ticks: 5 minutes become 30000.
    uSwapDetectorTimerInterval = minutes * 6000;
    bSwapDetectorTimerEnable = enable;
}

void StateMachine::SM_UpdateCallFwEnDetectorPrm(const CallFwEnDetectorPrm* prm) {
    if (prm == nullptr) return;
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateCallFwEnDetectorPrm}");
    // The parameters are not stored here, so without a detector they are dropped.
    if (pEnergyDetector != nullptr) EnDetector_SetPrm(pEnergyDetector, prm, PROCESS_SAMPLE_RATE);
}

void StateMachine::SM_SWHookDetectorParams(const SWHookDetectorParams* prm) {
    if (prm == nullptr) return;
    SD_TRACE(0, "STATE_MACHINE: {SM_SWHookDetectorParams}");
    // The detector takes a ring frequency of 0 as its default.
    swHookDetectorParams = *prm;
    // The stored copy gets the default filled in, so its readers see the frequency in effect,
    // while the detector receives the record as it came and resolves 0 itself.
    if (swHookDetectorParams.ringFreq == 0) swHookDetectorParams.ringFreq = kSwHookDefaultRingFreq;
    if (pHookOffOnRingDetector != nullptr) pHookOffOnRingDetector->SetThresholdFromRegistry(*prm);
}

void StateMachine::SM_UpdateAmpPeakForCallSounds(ULONG amplitude) {
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateAmpPeakForCallSounds} amplitude = %u", amplitude);
    if (pPatternGenerator == nullptr) return;
    // The amplitude must be set before the tones are rendered. Both buffers hold finished samples,
    // so without a new rendering they would keep the old level.
    SetPatternGenAmplitude(pPatternGenerator, static_cast<int32_t>(amplitude));
    if (pVoipDialToneBuffer) {
        GenerateDialTonePattern(pPatternGenerator, pVoipDialToneBuffer, kSmDialToneSamples);
    }
    if (pVoipCallWaitingToneBuffer) {
        // The length comes from the generator, the same source callWaitingTone_Control uses to
        // decide where playback ends.
        GenerateCallWaitingTonePattern(pPatternGenerator, pVoipCallWaitingToneBuffer,
                                       GetCallWaitingPatternLength(pPatternGenerator));
    }
}

void StateMachine::SM_UpdateECParameters(const ECParams* prm) {
    if (prm == nullptr) return;
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateECParameters}");
    if (pFdLineEc == nullptr) return;
    // The echo settings go to the canceller and the voice activity settings to the detector it
    // owns, so neither can be applied without a canceller.
    FDLEC_SetEchoCfg(pFdLineEc, &prm->echo);
    Vad_UpdateParams(pFdLineEc->vad, &prm->vad);
}

void StateMachine::SM_UpdateECTesterParameters(const ECTesterParams* prm) {
    if (prm == nullptr) return;
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateECTesterParameters}");
    if (pFdLineEc != nullptr) Tester_SetCoeffs(pFdLineEc->tester, &prm->cfg);
}

void StateMachine::SM_UpdateCallerIDParams(const cidParams* prm) {
    if (prm == nullptr) return;
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateCallerIDParams}");
    if (pCallerID) {
        // The texts are read within their fields.
        char number[kCidParamsTextSize + 1];
        char name[kCidParamsTextSize + 1];
        SmFieldText(prm->name, sizeof(prm->name), name, sizeof(name));
        SmFieldText(prm->phoneNumber, sizeof(prm->phoneNumber), number, sizeof(number));
        // Goes through SetConfiguredCallerId so that a call with its own caller ID keeps it. The
        // standard and amplitude below are not held back and reach the object even during such a
        // call.
        SetConfiguredCallerId(number, name);
        UpdateCallerIdStandard(pCallerID, prm->Standard);
        UpdateCallerIdAmplitude(pCallerID, static_cast<int32_t>(prm->AmplitudePeak));
    }
    // Milliseconds to the ticks that ringTone_Control counts: 1000 and 4000 become 100 and 400.
    // Both are taken even without a caller ID object, because the ring cadence needs them. Periods
    // under 10 become 0.
    numOfInterrupsPerRinging = prm->RingPeriod / 10;
    numOfInterrupsBetweenRinging = prm->SilencePeriod / 10;
}

void StateMachine::SM_UpdateDebugSignalsParameters(const DebugSignalCfg* capture,
                                                   const DebugSignalCfg* playback, ULONG testMode,
                                                   ULONG digit) {
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdateDebugSignalsParameters} testMode = %u, digit = %u",
             testMode, digit);
    // The signals need both configurations and the object; the freeze mode below is set whether or
    // not they are there.
    if (pDebSig != nullptr && capture != nullptr && playback != nullptr) {
        DebugSignals_SetCfg(pDebSig, capture, playback, digit);
    }
    SetFreezeMode(testMode, PC_PSTN);
}

void StateMachine::SM_UpdatePlayBackAttenuation(float attenuation) {
    playbackAttenuation = attenuation;
    const SDTraceFloat t(attenuation);
    // The sign is printed as a character of its own, since a whole part of 0 could not show that
    // -0.5 is negative.
    SD_TRACE(0, "STATE_MACHINE: {SM_UpdatePlayBackAttenuation} attenuation = %c%d.%06d",
             attenuation < 0 ? '-' : '+', t.whole, t.micro);
}

// Checks a whole record without storing anything, so a caller can turn it down before part of it
// is applied. The two ULONG frequencies are not examined.
bool ProdTestThresholdsUsable(const ProdTestThresholds& t) {
    const float floats[] = {
        t.PT_1st_Freq_Thd_Threshold,  t.PT_2nd_Freq_Thd_Threshold,   t.PT_3rd_Freq_Thd_Threshold,
        t.PT_4th_Freq_Thd_Threshold,  t.PT_Silence_Energy,           t.PT_Echo_Response_High_Limit,
        t.PT_Echo_Response_Low_Limit, t.PT_Ring_Energy_Max_Decrease, t.PT_Ring_Energy_Min_Decrease};
    for (float v : floats) {
        ULONG bits;
        std::memcpy(&bits, &v, sizeof(bits));
        // The keep marker is a bit pattern, so it is compared as bits; memcpy reads them without
        // breaking the aliasing rules. A marked field passes whatever its value as a float would
        // be.
        if (bits != kProdTestKeep && !SDFloatSettingOk(v)) return false;
    }
    return true;
}

// Merges the record into the thresholds in use. Each field is judged alone, so one refused value
// does not hold back the others, and a field with the keep marker stays unchanged without a trace.
void StateMachine::SM_InitProdTestExtFreqThreshold(const ProdTestThresholds* prm) {
    if (prm == nullptr) return;
    auto takeFloat = [](const char* name, float value, float& field) {
        ULONG bits;
        std::memcpy(&bits, &value, sizeof(bits));
        if (bits == kProdTestKeep) return;
        // A threshold from a client request: infinite, NaN or absurd values
        // are refused and the previous one stays.
        if (!SDFloatSettingOk(value)) {
            SD_TRACE(0,
                     "ERROR: SM_InitProdTestExtFreqThreshold %s refused (bits %08x): not a "
                     "finite value up to 1000000; the previous one stays",
                     name, static_cast<unsigned>(bits));
            return;
        }
        field = value;
        const SDTraceFloat t(value);
        SD_TRACE(0, "SM_InitProdTestExtFreqThreshold %s = %c%d.%06d", name, value < 0 ? '-' : '+',
                 t.whole, t.micro);
    };
    // Frequencies have no check beyond the marker. TestHybrid bounds the bin numbers it computes
    // from the start frequency.
    auto takeUlong = [](const char* name, ULONG value, ULONG& field) {
        if (value == kProdTestKeep) return;
        field = value;
        SD_TRACE(0, "SM_InitProdTestExtFreqThreshold %s = %u", name, value);
    };
    takeFloat("PT_1st_Freq_Thd_Threshold", prm->PT_1st_Freq_Thd_Threshold,
              prodTestThresholds.PT_1st_Freq_Thd_Threshold);
    takeFloat("PT_2nd_Freq_Thd_Threshold", prm->PT_2nd_Freq_Thd_Threshold,
              prodTestThresholds.PT_2nd_Freq_Thd_Threshold);
    takeFloat("PT_3rd_Freq_Thd_Threshold", prm->PT_3rd_Freq_Thd_Threshold,
              prodTestThresholds.PT_3rd_Freq_Thd_Threshold);
    takeFloat("PT_4th_Freq_Thd_Threshold", prm->PT_4th_Freq_Thd_Threshold,
              prodTestThresholds.PT_4th_Freq_Thd_Threshold);
    takeFloat("PT_Silence_Energy", prm->PT_Silence_Energy, prodTestThresholds.PT_Silence_Energy);
    takeFloat("PT_Echo_Response_High_Limit", prm->PT_Echo_Response_High_Limit,
              prodTestThresholds.PT_Echo_Response_High_Limit);
    takeFloat("PT_Echo_Response_Low_Limit", prm->PT_Echo_Response_Low_Limit,
              prodTestThresholds.PT_Echo_Response_Low_Limit);
    takeUlong("PT_Echo_Response_Start_Freq", prm->PT_Echo_Response_Start_Freq,
              prodTestThresholds.PT_Echo_Response_Start_Freq);
    takeUlong("PT_Echo_Response_Max_Freq", prm->PT_Echo_Response_Max_Freq,
              prodTestThresholds.PT_Echo_Response_Max_Freq);
    takeFloat("PT_Ring_Energy_Max_Decrease", prm->PT_Ring_Energy_Max_Decrease,
              prodTestThresholds.PT_Ring_Energy_Max_Decrease);
    takeFloat("PT_Ring_Energy_Min_Decrease", prm->PT_Ring_Energy_Min_Decrease,
              prodTestThresholds.PT_Ring_Energy_Min_Decrease);
    // Set after any record that is not null, even one whose fields were all kept or refused.
    bProdTestThresholdsLoaded = 1;
}
