// StateMachine: the telephony engine of the adapter driver, one object per
// adapter. It owns the signal-processing objects, the sample buffers and
// queues of the voice path and all telephony state; it reaches the hardware
// only through the HWCardInterface callbacks and the programs only through
// the callback to the agent.
//
// Code is split by subject:
//   state_machine.cpp    object, creation, initialisation, reset, destruction, echo canceller
//   sm_transitions.cpp   hook, line, call and connection states, SM_UpdatePhoneState
//   sm_tick.cpp          SM_OnInterrupt, SM_RingDetected, stream and echo-canceller slots
//   sm_phone_events.cpp  P2SM_: hook debounce, line confirmation, swap timer, buttons, PSTN calls
//   sm_hw_commands.cpp   SM2P_ commands and accessors, setHW_, the jack-swap check
//   sm_setters.cpp       setter operations of the settings
//   sm_agent_out.cpp     setAPP_OutgoingEvent and the SM2V_ notifications
//   sm_agent_in.cpp      SM_GetIncomingEvent and the V2SM_ call handlers
//   sm_agent_requests.cpp  the agent's status, error, debug and reminder requests
//   sm_callmux.cpp       the call-manager responder: node and call model, notifications
//   sm_recorder_link.cpp where the state machine posts on the recorder agent's channels
//   sm_keypad.cpp        the telephone's digits, command key sequences (the matcher is
//                        command_key_matcher.*), the local IVR and the IVR notifications
//   sm_supervision.cpp   the energy and busy detectors on the call, the test signals
//   sm_production_tests.cpp  the hybrid and DC-decrease production tests
#pragma once

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/dsp/cid_params.h"
#include "drivers/jxusbvip/dsp/debug_signal_cfg.h"
#include "drivers/jxusbvip/dsp/sequence_dialer.h"
#include "drivers/jxusbvip/dsp/stream_mixer.h"
#include "drivers/jxusbvip/dsp/sw_hook_detector_params.h"
#include "drivers/jxusbvip/statemachine/command_key_matcher.h"
#include "drivers/jxusbvip/statemachine/hw_card_interface.h"
#include "drivers/jxusbvip/statemachine/sm_settings.h"
#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "drivers/jxusbvip/statemachine/state_machine_ops.h"
#include "protocol/imm.h"

// Signal-processing objects owned by the state machine; each block declares
// its own type.
class DTMFDetectorEnvelope;
class DTMF_Gen;
struct PatternGen;
struct CallerId;
class SwOffHookOnRingDet;
struct RateConvertor;
struct FDLEC;
struct EnDetector;
struct BusyDetector;
struct DebugSignals;
struct ByteQueue;

constexpr ULONG PROCESS_SAMPLE_RATE = 9600;
constexpr ULONG kSmSamplesPerTick = 96;
constexpr ULONG kSmAudioSampleBufferSize = 19200;
constexpr ULONG kSmPlaybackChannels = 11;  // 0-9 flagged, 10 silence
constexpr ULONG kSmSilenceChannel = 10;
constexpr ULONG kSmAudioPlayBackBufferSize = kSmSamplesPerTick * 2 * 20;  // 3840 bytes
constexpr ULONG kSmDtmfDigitBufferSize = 3840;
constexpr int32_t kSmDialToneSamples = 384;
constexpr ULONG kSmEcCoeffTraceTicks = 2000;  // between two coefficient traces
constexpr ULONG kSmProductionTestBufferSize = 100000;
constexpr ULONG kSmProductionTestBins = 128;  // FFT points of the hybrid test
constexpr ULONG kSmFileNameSize = 256;
constexpr ULONG kSmDelayedDigits = 8;
constexpr ULONG kSmDetectedDigitsPerTick = 8;  // room for the detector's keys of one tick
constexpr ULONG kSmCallForwardNumberSize = 48;
constexpr ULONG kSmSwapCheckTicks = 25;
constexpr ULONG kSmPstnRingTimeout = 900;
constexpr ULONG kSmHeartbeatTicks = 1000;
constexpr ULONG kSmCoeffTraceTicks = 2000;
// Silence before each call-waiting signal; from then on the caller-ID sequence
// of a waiting call owns the telephone.
constexpr ULONG kSmCallWaitingPauseTicks = 400;
// The recording mix ("VCLOG"): node 1 the processed telephone capture, node 2
// the stream playback, both at 9600.
constexpr ULONG kSmMixerNodeCapture = 1;
constexpr ULONG kSmMixerNodePlayback = 2;
constexpr ULONG kSmMixerFrameLength = 768;
constexpr ULONG kSmMixerNodeSamples = 7680;

// The call-manager model's nodes, and the one-way notifications (Kind 2,
// Handle 0, no data) that the state machine sends besides the event 12.
constexpr ULONG kApiNodePhone = 1;
constexpr ULONG kApiNodePstn = 2;
constexpr ULONG kApiNodeIvr = 3;
constexpr ULONG kApiNodeSoftphone = 4;
constexpr ULONG kApiNotifyHookState = 7;       // P1 phone, P2 the hook state
constexpr ULONG kApiNotifyLineState = 8;       // P1 PSTN line, P2 the line state
constexpr ULONG kApiNotifyAgentConnected = 9;  // P1 softphone, P2 bAgentConnectedToVoip
constexpr ULONG kApiNotifyVoipRingEnd = 10;    // P1 phone: a ring burst of a VoIP call ended
constexpr ULONG kApiNotifyPstnRing = 11;       // P1 PSTN line: a ring was detected

// The state machine's fields, by group. A plain record: the constructor
// starts from all zeros and then sets the defaults.
struct StateMachineData {
    // 1. Telephony state.
    ULONG phoneConnection;
    ULONG reportedPhoneConnection;
    ULONG hookState;
    ULONG lineState;
    ULONG callVoipState;
    ULONG callPstnState;
    ULONG pstnLineOnHold;
    ULONG highImpedance;

    // 2. Configuration.
    ULONG bNoSoftPhoneConfiguration;
    ULONG bTransparentSoftPhoneConfiguration;
    ULONG bVOIPModeIsDefault;
    ULONG bConnectDummyLoadDuringVOIPCalls;
    ULONG bCIDCircuitControlledByDummyBitOnly;
    ULONG hardwareType;
    ULONG uLineStateConfirmationTime;
    ULONG uSwapDetectorTimerInterval;
    ULONG bSwapDetectorTimerEnable;
    ULONG configuredHookTimeOut;
    CFParams oIVRTriggeredByPSTNParams;
    CFParams oIVRTriggeredByVOIPParams;
    TBParams oTollBypassParams;
    ULONG bReminderAvailable;
    float playbackAttenuation;
    ULONG streamRates[4];          // SP playback, SP capture, IVR playback, IVR capture
    ULONG missingConverterTraced;  // bit per stream direction: its drop was traced

    // 3. Hardware properties.
    ULONG bIVRPermitted;
    ULONG bHoldVoipForPstnCalls;
    ULONG bHoldVoipForPstnHoldOrWaiting;
    ULONG bConferenceSplit;

    // 4. Production test.
    ProdTestThresholds prodTestThresholds;
    ULONG bProdTestThresholdsLoaded;
    UCHAR* productionTestBuffer;
    ULONG productionTestSize;
    ULONG productionTestSizeCopied;
    ULONG bProductionTestRunning;
    ULONG bHybridTestRequested;
    ULONG bDcDecreaseTestRequested;
    ULONG productionTestStartCountdown;  // the delay counter
    ULONG productionTestResult;
    ULONG productionTestFreqIndex;
    ULONG productionTestSampleCount;
    float productionTestRingEnergy[2];  // first and second ring
    float productionTestEchoEnergy;
    // 128-point blocks, 1-based: the silence before the sweep (its power
    // spectrum once full) and the echo of the current tone.
    float productionTestSilence[kSmProductionTestBins + 1];
    float productionTestTone[kSmProductionTestBins + 1];

    // 5. Agent link.
    IMM monitorCopy;
    IMM* pOutgoingImm;
    ULONG bAgentRunning;
    ULONG bAgentConnectedToVoip;
    ULONG currentVoipCallHandle;
    ULONG bPlaybackStartsAfterAnswer;
    ULONG lastIvrContext;         // Info of the agent's last IVR message
    ULONG bCallerIdSimulation;    // the ringing control ends the simulated call
    ULONG bReceivedDigitPlaying;  // a digit the softphone received is being played
    ULONG receivedDigitPosition;  // its byte position in DtmfDigitBuffer

    // 6. Command keys: the delayed digits (the matcher is the key block's).
    char delayedDigits[kSmDelayedDigits];
    ULONG delayedDigitCount;

    // 7. Hardware.
    const HWCardInterface* pHWCardInterface;

    // 8. Signal-processing objects.
    DTMFDetectorEnvelope* pDtmfDetector;
    DTMF_Gen* pDtmfGenerator;
    PatternGen* pPatternGenerator;
    CallerId* pCallerID;
    SwOffHookOnRingDet* pHookOffOnRingDetector;
    DialerCfg dialerCfg;
    SequenceDialer* pSequenceDialer;
    RateConvertor* pRateConvertorSPProcessToAudio;
    RateConvertor* pRateConvertorSPAudioToProcess;
    RateConvertor* pRateConvertorIVRProcessToAudio;
    RateConvertor* pRateConvertorIVRAudioToProcess;
    RateConvertor* pRateConvertorProcessToPlayback;
    RateConvertor* pRateConvertorCaptureToProcess;
    FDLEC* pFdLineEc;
    EnDetector* pEnergyDetector;
    BusyDetector* pBusyDetector;
    DebugSignals* pDebSig;

    // 9. Buffers and queues.
    ULONG samplesPerTick;
    ULONG audioSampleBufferSize;
    ULONG silentBufferSize;
    UCHAR* captureSampleBuffer;
    UCHAR* IVRSampleBuffer;
    UCHAR* silentSampleBuffer;
    UCHAR* silentAndMaskSampleBuffer;
    UCHAR* beforeConvertionBuffer;
    UCHAR* afterConvertionBuffer;
    UCHAR* AudioPlayBackBuffer;
    ByteQueue* pSample_CaptureQueue;
    ByteQueue* pIVR_CaptureQueue;
    ByteQueue* pDMA_CaptureQueue;
    ByteQueue* pDMA_PlayBackQueue;
    ByteQueue* pAudioPlayBackQueue;
    int16_t* pBuffersArray[kSmPlaybackChannels];
    int16_t* pDialerBuffer;
    int16_t* pVoipDialToneBuffer;
    int16_t* pVoipCallWaitingToneBuffer;
    int16_t* pVoipCallForwardToneBuffer;
    int16_t* pVoipBusyToneBuffer;
    int16_t* pUnknownNumberToneBuffer;
    int16_t* pUserOffLineToneBuffer;
    int16_t* pSpareBuffer;
    UCHAR* DtmfDigitBuffer;
    ULONG dwHWCaptureSampleSize;
    ULONG dwHWActualCaptureSampleSize;
    ULONG dwHWPlaybackSampleSize;
    ULONG dwHWActualPlaybackSampleSize;
    ULONG dwDMACaptureBufferSize;
    ULONG dwDMAPlaybackBufferSize;
    ULONG diffPlayBackByteSize;
    ULONG playbackMaskValue;
    ULONG playbackBookkeeping[2];

    // 10. Tones, ringing and call waiting.
    ULONG bRequestedDialTone;  // SM2P_ layer
    ULONG bRequestedRingTone;
    ULONG bRequestedCallWaitingTone;
    ULONG bDialToneOn;  // setHW_ layer, read by the tick
    ULONG bPstnCallWaitingToneOn;
    ULONG bVoipCallWaitingToneOn;
    ULONG bCallerIdForWaitingCallPending;
    ULONG bUnknownNumberToneOn;
    ULONG bUserOffLineToneOn;
    ULONG bRingActive;
    ULONG bRingOnCadence;
    ULONG bPstnRinging;
    ULONG numOfInterrupsPerRinging;
    ULONG numOfInterrupsBetweenRinging;
    ULONG nofVoipRingToneExecuted;
    ULONG nofPstnRingToneExecuted;
    ULONG pstnRingTimeOut;
    ULONG silenceDtmfPeriod;
    ULONG playbackChannelFlags[kSmPlaybackChannels - 1];
    // Tone positions, in samples (sm_playback.cpp).
    ULONG dialTonePosition;
    ULONG unknownNumberTonePosition;
    ULONG userOffLineTonePosition;
    ULONG dtmfDigitPosition;
    // Ring cadence and type 1 caller ID (sm_ringing.cpp).
    ULONG ringCadenceCounter;         // ticks since the current cadence cycle began
    ULONG callerIdPosition;           // samples of the type 1 caller ID played
    ULONG bCallerIdDone;              // the type 1 caller ID has been played
    ULONG bCidTransmissionModePatch;  // switch the transmission mode off before the next ring
    ULONG bIvrPickUpDone;             // the VoIP IVR pick-up acted on this ringing call
    // The caller ID's number and name: a softphone call's own (from its
    // ringing event) stay until the VoIP call is idle again; a settings load
    // meanwhile keeps its configured number and name here and they apply then.
    ULONG bCallerIdOfCall;           // the caller ID holds a call's number and name
    ULONG bConfiguredCallerIdWaits;  // a settings load's number and name wait for the call's end
    char configuredCallerIdNumber[kCidParamsTextSize + 1];  // a whole field and the NUL
    char configuredCallerIdName[kCidParamsTextSize + 1];
    // Call waiting (sm_ringing.cpp); positions in bytes.
    ULONG callWaitingCounter;          // ticks since the call-waiting cycle began
    ULONG voipCallWaitingCounter;      // in the call-waiting tone
    ULONG voipCallWaitingCounter1;     // in the type 2 alert
    ULONG voipCallWaitingCounter2;     // in the type 2 caller ID
    ULONG callerIdAlertLength;         // bytes of the rendered alert
    ULONG callerIdFskLength;           // bytes of the rendered type 2 caller ID
    ULONG callerIdCallWaitingTimeout;  // ticks waited for the telephone's acknowledgement
    ULONG bCallWaitingAckReceived;     // a DTMF A or D acknowledged the alert
    ULONG bCallerIdFskStarted;         // the type 2 caller ID has been rendered

    // 11. Timers and counters (ticks unless said).
    ULONG hookTimeOut;
    ULONG globalHookTimeOut;
    ULONG hangupCallTimeOut;
    ULONG pauseAfterRejectTimeOut;
    ULONG pauseAfterWrongOrOfflineNumberTimeOut;
    ULONG globalHwPatchTimeOut;
    ULONG bDummyBitHwPatch;
    int64_t lineStateConfirmationStart;  // GetTimeInMs; 0 = no candidate
    ULONG pendingLineState;
    ULONG uSwapDetectorTimerCounter;
    ULONG swapCheckCountdown;
    ULONG ecRetrainCount;
    ULONG testSignalCountdown;

    // 12. Swap detection.
    ULONG bSwapDetectorTester;
    ULONG bSwapDetectorTestPassed;
    ULONG bSwapDetectionDone;
    ULONG bSwapSwitchOn;
    ULONG bSwapStatus;

    // 13. IVR and reminders.
    ULONG eIVRState;
    ULONG bStartIVROnPlayback;
    ULONG ivrContextOnPlayback;
    ULONG bReminderRing;
    ULONG bRecordingBegan;
    char recordedMessageFileName[kSmFileNameSize];
    ULONG bLeaveMessageMode;

    // 14. Call forwarding.
    ULONG bCallFwVoipToPstn;
    ULONG bAttachPstnLine;
    ULONG bCallFwPstnToVoip;
    ULONG bCallForwardPrevented;
    ULONG bFreezePhoneConnection;
    ULONG bCallFwDialing;  // callForwardNumber is being dialled
    char callForwardNumber[kSmCallForwardNumberSize];
    ULONG callForwardDigitIndex;
    ULONG callForwardWaitCounter;
    ULONG bCallFwNextDigitMayStart;

    // 15. Echo canceller and tick requests.
    ULONG bEcInitialized;
    ULONG ecCoeffTraceCountdown;

    // 16. The off-hook-during-ring detector's record as the settings last gave
    //     it (a ring frequency of 0 kept as the default); the detector
    //     (pHookOffOnRingDetector) takes its thresholds from the same record.
    SWHookDetectorParams swHookDetectorParams;
    ULONG bEcRestartPending;
    ULONG timeToWaitBeforeActivation;
    ULONG bHangUpRequested;
};

class StateMachine : public StateMachineOps, public SDPoolObject, public StateMachineData {
  public:
    StateMachine();
    // Slot 38: the deleting destructor.
    virtual ~StateMachine();
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    // ---- StateMachineOps ----
    void SM_OnInterrupt(ULONG hookStateIn, ULONG lineStateIn) override;
    ULONG SM_GetIncomingEvent(IMM* msg, ULONG size) override;
    ULONG SM_GetECCoeffs(void* msg, ULONG size) override;
    void SM_RingDetected() override;
    void SM_Reserved() override {}
    void SM_Reposition(ULONG capturePositionInBytes, ULONG playbackPositionInBytes) override;
    void SM_StartPlaybackStream() override;
    void SM_StopPlaybackStream() override;
    void SM_StopEchoCanceller() override;
    void SM_RestartEchoCanceller() override;
    void SM_UpdateIVRTriggeredByPSTNParams(const CFParams* prm) override;
    void SM_UpdateIVRTriggeredByVOIPParams(const CFParams* prm) override;
    void SM_UpdateTollBypassParams(const TBParams* prm) override;
    void SM_UpdateCommandKeySequence(const char* keys) override;
    void SM_UpdateDtmfGenPrms(const DtmfGenPrms* prm) override;
    void SM_UpdateOffhookTimeLength(ULONG ticks) override;
    void SM_UpdateHardwareType(ULONG type) override;
    void SM_SetVOIPModeAsDefault(ULONG flag) override;
    void SM_SetDummyLoadPolicyDuringVOIPCalls(ULONG flag) override;
    void SM_SetCIDCircuitControlledByDummyBitOnlyFlag(ULONG flag) override;
    void SM_SetLineStateConfirmationTimeInMs(ULONG ms) override;
    void SM_ReportAgentRunning(ULONG flag) override;
    void SM_SetSwapDetectorTimer(ULONG enable, ULONG minutes) override;
    void SM_UpdateCallFwEnDetectorPrm(const CallFwEnDetectorPrm* prm) override;
    void SM_SWHookDetectorParams(const SWHookDetectorParams* prm) override;
    void SM_UpdateAmpPeakForCallSounds(ULONG amplitude) override;
    void SM_UpdateECParameters(const ECParams* prm) override;
    void SM_UpdateECTesterParameters(const ECTesterParams* prm) override;
    void SM_UpdateCallerIDParams(const cidParams* prm) override;
    void SM_UpdateDebugSignalsParameters(const DebugSignalCfg* capture,
                                         const DebugSignalCfg* playback, ULONG testMode,
                                         ULONG digit) override;
    void SM_UpdatePlayBackAttenuation(float attenuation) override;
    ULONG SM_CaptureData(ULONG unitId, void* dst, ULONG bytes) override;
    ULONG SM_PlaybackData(ULONG unitId, const void* src, ULONG bytes) override;
    void SM_InitProdTestExtFreqThreshold(const ProdTestThresholds* prm) override;
    ULONG SM_SetStreamFormat(ULONG unitId, ULONG streamKey, ULONG rate, ULONG bPlayback) override;
    ULONG SM_GetVOIPModeAsDefault() override { return bVOIPModeIsDefault; }
    void SM_GetSnapshot(SmSnapshot* snapshot) override;
    void SM_DestroyFinally() override;

    // ---- Lifecycle ----
    void resetSM();
    void Init();
    ULONG SM_PostInit(const HWCardInterface* hw);
    void Destroy();
    void InitializeEchoCanceller();
    void StopEchoCanceller();
    // The tick's capture through the running echo canceller (after -> before);
    // false when it does not run.
    bool CancelEcho(ULONG n);
    void TraceEchoCoefficients();
    void PrintGlobalPointers();

    // ---- States and transitions ----
    void SM_SetPhoneConnection(ULONG pc);
    void SM_AlternatePhoneConnection();
    ULONG SM_SetHookState(ULONG hook);
    void SM_SetLineState(ULONG line);
    void SM_SetCallVoipState(ULONG state);
    void setCallVoipState(ULONG state);
    void SM_SetCallPstnState(ULONG state);
    void SM_SetPstnLineOnHold(ULONG on);
    void SM_UpdatePhoneState();
    void SM_HW_Patch(ULONG on, ULONG timeout);
    void DialSendSequence();
    void SM_ResetHookTimeOut();
    void SM_ResetHangupCallTimeOut(ULONG ticks);
    void SM_ResetPauseAfterRejectTimeOut(ULONG ticks);
    void SM_ResetPauseAfterWrongOrOfflineNumberTimeOut(ULONG ticks);
    void SM_SetIVRState(ULONG state);
    void EndIvrSession();

    // ---- Phone-side events ----
    void P2SM_SetHookState(ULONG hookStateIn);
    void P2SM_SetLineState(ULONG lineStateIn);
    void P2SM_TimerSwapDetectorTest();
    void CheckForPossibleQuickOffHookConfirmation();
    void P2SM_ButtonPressed(ULONG button);
    void P2SM_IncomingPSTNCall();
    void P2SM_IncomingPSTNCallCancelled();

    // ---- Hardware commands and accessors ----
    ULONG SM2P_GetHookState();
    ULONG SM2P_GetLineState();
    ULONG SM2P_GetPhoneConnection();
    ULONG SM2P_GetCallVoipState();
    ULONG SM2P_GetCallPstnState();
    ULONG SM2P_GetPstnLineOnHold();
    ULONG SM2P_GetCallFwInProcess();
    ULONG SM2P_GetDummyBitHwPatch();
    void SM2P_SetPhoneConnection(ULONG pc);
    void SM2P_StartRingTone();
    void SM2P_StopRingTone();
    void SM2P_StartDialTone();
    void SM2P_StopDialTone();
    void SM2P_StartPstnCallWaitingTone();
    void SM2P_StartVoipCallWaitingTone();
    void SM2P_StopCallWaitingTone();
    void setHW_PhoneConnection(ULONG pc);
    void setHW_PstnLineOnHold(ULONG on);
    void setCIDType1TransmissionMode(ULONG on);
    void setHW_DC_State(ULONG high);
    void setHW_RingStart();
    void setHW_RingStop();
    void setHW_StartDialTone();
    void setHW_StopDialTone();
    void setHW_StartPstnCallWaitingTone();
    void setHW_StartVoipCallWaitingTone();
    void setHW_StopCallWaitingTone();
    void setHW_StartSwapDetection();
    void setHW_CheckSwapDetection();
    bool HwCanSwapJacks() const;
    bool SwapSwitchingAllowed() const;

    // ---- Playback channels and tones (sm_playback.cpp) ----
    // Channels 0-8 take at most one block of 96 samples (a shorter block ends in
    // silence); channel 9 queues the softphone's audio; 10 is silence.
    void WriteToPlaybackChannel(const int16_t* src, ULONG count, ULONG channel);
    ULONG ChooseBufferForPlayBack();
    void ResetPlaybackChannelFlags();
    void ProcessPlaybackBlock(const int16_t* block, ULONG count);
    void writeSilentGap(ULONG hwPosition);
    void insertMaskToSamples(UCHAR* dst, const int16_t* src, ULONG count);
    // The tick's playback: one source, the call-forward digits, one block to the codec.
    void PlaybackTick();
    void dialTone_Control();
    void unknownDialedNumberTone_Control();
    void userOffLineTone_Control();
    // The DTMF generator's current digit (0 samples without a generator).
    ULONG DtmfDigitSamples(const int16_t** samples);
    ULONG DTMF_Generator_Control();
    void callForwardDial_Control();
    void productionTest_Control();
    // Whether the sequence dialer has a sequence to play (or ends one).
    bool DialerRunning() const;
    // Seizes the PSTN line for a VoIP call forwarded to it.
    void AttachPstnLineForForwarding();

    // ---- Audio data path (sm_audio_path.cpp) ----
    // The converter slot of a stream direction (0 SP playback, 1 SP capture,
    // 2 IVR playback, 3 IVR capture), its rebuild at streamRates[direction].
    RateConvertor** StreamConverter(ULONG direction);
    void RebuildStreamConverter(ULONG direction);
    void BuildStreamConverters();
    void DestroyStreamConverters();
    // Converts count samples with the direction's converter into dst (room
    // samples); 0 (traced once) when the converter could not be built.
    // silent: dst receives silence, the converter goes on as if converting.
    ULONG ConvertStream(ULONG direction, const int16_t* src, ULONG count, int16_t* dst, ULONG room,
                        bool silent = false);
    // The tick's capture side after the echo canceller: the processed capture
    // into the recording mix ("VCLOG"), then to the softphone or the IVR.
    void RecordCallMix(const int16_t* processed, ULONG n);
    void DeliverCapture(const int16_t* processed, ULONG n);
    // The softphone's out-of-band digit over m converted samples; the digit
    // position then advances by advanceBytes.
    void OverlayReceivedDigit(int16_t* samples, ULONG m, ULONG advanceBytes, const char* trace);
    bool PlaybackDropped(ULONG unitId) const;
    void PlaybackPiece(ULONG unitId, const int16_t* src, ULONG n);

    // ---- Ringing, caller ID and call waiting (sm_ringing.cpp) ----
    void ringTone_Control();
    void VoipIvrPickUp();
    void callerId_Control();
    void callWaitingTone_Control();
    void ResetCallWaitingCycle();
    // The telephone's DTMF A or D after a call-waiting alert.
    void OnCallWaitingAcknowledged();
    void SetCallerIdType2Detection(ULONG on);
    // A softphone call's ringing event: its number, name and time become the
    // caller ID's, and a later one for the ringing call whose caller ID has
    // not begun to play makes the type 1 caller ID again. Only the call the
    // state machine holds, or takes now, gives them: a second call's event,
    // refused while the first is not idle, changes nothing of the first's.
    void TakeCallerIdOfCall(const IMM* msg);
    // The configured number and name (a settings load), or, while a call's
    // own are in force, kept until the call is over.
    void SetConfiguredCallerId(const char* number, const char* name);
    // The VoIP call is idle: a configured number and name that waited apply.
    void ReleaseCallerIdOfCall();

    // ---- Tones, ringing and incoming-call values (their blocks complete them) ----
    void stopUserOffLineTone();
    void stopUnknownNumberTone();
    void startUserOffLineTone();
    void startUnknownNumberTone();
    void ECRetrainNeeded(ULONG ms);
    void resetValueForIncomingVoipCall();
    void resetValueForIncomingPstnCall();
    void ResetActivityDetector();
    void ResetBusyDetectorState();

    // ---- Line supervision and test signals (sm_supervision.cpp) ----
    // The busy detector's weak-line threshold exactly for a conference.
    void SelectBusyThreshold(ULONG callState);
    // The silence and the busy and dial-tone checks on the processed capture.
    void SuperviseCapture(const int16_t* processed, ULONG n);
    // The idle test of the block played while a call is forwarded.
    void SupervisePlayback(const int16_t* block, ULONG count);
    // The test signals over the converted capture and the playback block, each
    // injected block published ("SMPOCAP", "SMPOPLY").
    void InjectCaptureSignal(int16_t* converted, ULONG n);
    void InjectPlaybackSignal(int16_t* block, ULONG count);
    // The playback signal request (type, sine amplitude and frequency), its end,
    // and continuous DTMF (on: type 3 with digit).
    void StartPlaybackSignal(ULONG type, ULONG amplitude, ULONG frequency);
    void EndPlaybackSignal();
    void ContinuousDtmfSignal(ULONG on, char digit);

    // ---- Production tests (sm_production_tests.cpp) ----
    // Step 11 of the tick: the start countdown, then the requested test.
    void ProductionTestTick(const int16_t* processed, ULONG n);
    void TestHybrid(const int16_t* samples, ULONG n);
    void TestDcDecrease(const int16_t* samples, ULONG n);
    void SendControlEventToMonitor(ULONG code);
    // on: switches the telephone to pc and freezes the connection; off: unfreezes
    // it without a switch.
    void SetFreezeMode(ULONG on, ULONG pc);

    // ---- Agent messages out ----
    void setAPP_OutgoingEvent(IMM* msg);
    void SendHwEvent(ULONG message, ULONG info);
    void SendCallEvent(ULONG message, ULONG info);
    void SM2V_Call_Answer_VOIP();
    void SM2V_Call_OffHold_VOIP();
    void SM2V_Call_HangUp_VOIP();
    void SM2V_Call_Ringing_VOIP();
    void SM2V_Call_OnHold_VOIP();
    void SM2V_Call_Waiting_VOIP();
    void SM2V_Call_Answer_PSTN();
    void SM2V_Call_HangUp_PSTN();
    void SM2V_Call_Ringing_PSTN();
    void SM2V_Call_OnHold_PSTN();
    void SM2V_Call_Waiting_PSTN();
    void SM2V_HookState();
    void SM2V_LineState();
    void SM2V_PhoneConnection();
    void SM2V_DTMF_Detected(char digit);
    void SM2V_Button_Pressed(ULONG button);
    void SM2V_Jack_Swap();
    void SendIVRMessage(ULONG event, ULONG context, ULONG info, const void* data, ULONG len,
                        ULONG toData);
    void SendReminderMessage(ULONG event, const void* data, ULONG len);
    void SM2V_DTMF_ToMonitor(char digit);
    void SM2V_GoToVoiceMail();
    void SM2V_UpdateNumberOfIVRVoiceMessages(ULONG count);
    void ReportProductionTestResult(ULONG message, ULONG result);
    void SendAllDelayedDTMFs();
    void SendSomeDelayedDTMFs(ULONG n);
    void CheckDelayedDTMFs();
    // 1 when the reminder ring starts; fileName is a terminated text.
    ULONG TryStartingReminder(const char* fileName);
    // Starts the IVR that records a reminder message when the telephone is
    // idle with a dial tone (PSTN) or off hook (VoIP); 1 when it started.
    ULONG StartReminderRecording();

    // ---- Keypad: command keys, local IVR, IVR notifications ----
    void SM_ResetCommandKeySequence();
    // The 7-character key setting: send key, hold, switch and conference parts.
    void P2SM_UpdateCommandKeySequence(const char* keys);
    // A digit the DTMF detector confirmed in the telephone's audio.
    void OnPhoneDtmfDigit(char digit);
    void P2SM_DTMF_Detected(char key);
    void EnterLocalIVR();
    void StopLocalIVR();
    // EnDetector_Reset at the processing rate: 1 arms the leave-message idle time-out.
    void ResetEnergyDetector(ULONG leaveMessageMode);
    // An IMM of MSG_TYPE_IVR_EVENT, to its IVR2SM_ handler by Message.
    void IVR2SM_ProcessIvrEvent(const IMM* msg);
    void IVR2SM_ProcessConnectTo(const char* number, ULONG kind);
    void IVR2SM_ProcessTerminateRequest();
    void IVR2SM_ProcessGotoVoiceMail();
    void IVR2SM_ProcessLeaveMessageTimeout();
    void IVR2SM_ProcessMessageRecordingBeganNotification(const char* fileName);
    void IVR2SM_ProcessMessageRecordedNotification();

    // ---- Agent messages in ----
    ULONG V2SM_Call_IncomingVoip(ULONG handle);
    // A softphone call offered: it rings, waits or is refused; when no call
    // took it the caller ID no longer holds a call's number and name.
    ULONG OfferIncomingVoipCall(ULONG handle);
    // The call that waited behind a PSTN ring is offered again once that
    // ring has timed out; the same call keeps its caller.
    void RedispatchWaitingVoipCall();
    // The telephone to the VoIP side, the VoIP call incoming, the ring started.
    void RingForIncomingVoipCall();
    void V2SM_Call_OutgoingVoip(ULONG handle);
    void V2SM_Call_Answer(ULONG handle, ULONG oldHandle);
    void V2SM_Call_Reject_Or_Busy(ULONG handle);
    void V2SM_Call_HangUp(ULONG handle);
    void V2SM_Call_HoldOn(ULONG handle);
    void V2SM_Check_Jack_Swap();
    void V2SM_AgentConnectedToVoip(ULONG on);
    void V2SM_DTMFReceived(char digit);
    void V2SM_ActivateLocalIVR();
    void HandleAgentStatus(ULONG info);
    void HandleAgentEvent(const IMM* msg);
    void HandleErrorEvent(const IMM* msg);
    void HandleDebugEvent(IMM* msg);
    void HandleReminderEvent(const IMM* msg);

    // ---- Call-manager responder ----
    void SendAPIMessage(ULONG cmd, ULONG kind, ULONG handle, const void* data, ULONG dataLen,
                        ULONG p1, ULONG p2, ULONG p3, ULONG p4);
    // A one-way notification: Kind 2, Handle 0, no data.
    void SendApiNotification(ULONG cmd, ULONG p1, ULONG p2);
    // Notification 12: the call model changed.
    void NotifyCallManagerEvent();
    // Answers the request whose CallmuxHeader starts the size bytes at data.
    void SM_HandleApiRequest(const UCHAR* data, ULONG size);
    ULONG ApiNodeState(ULONG node);
    ULONG ApiCallState(ULONG call);

    // One tick counter for the whole driver (the version-log heartbeat).
    static ULONG s_heartbeatCounter;

    // ---- Hardware calls: each skips a callback the card left empty ----
    ULONG Caps() const { return pHWCardInterface ? pHWCardInterface->dwCaps : 0; }
    template <class F, class... A>
    ULONG HwGet(F HWCardInterface::*callback, A... args) {
        const HWCardInterface* hw = pHWCardInterface;
        if (hw == nullptr || hw->*callback == nullptr) return 0;
        return (hw->*callback)(hw->pHWContext, static_cast<ULONG>(args)...);
    }
    template <class F, class... A>
    void HwDo(F HWCardInterface::*callback, A... args) {
        const HWCardInterface* hw = pHWCardInterface;
        if (hw == nullptr || hw->*callback == nullptr) return;
        (hw->*callback)(hw->pHWContext, static_cast<ULONG>(args)...);
    }
    ULONG DefaultPhoneConnection() const { return bVOIPModeIsDefault ? PC_VOIP : PC_PSTN; }

    // The recording mix (mode 0: the plain sum, saturated).
    StreamMixer streamMixer{kStreamMixerModeSum, kSmMixerFrameLength};

    // The command key sequences (clock GetTimeInMs, 1000 ms between keys).
    CommandKeyMatcher commandKeys{&GetTimeInMs, 1000, 1};

  private:
    bool AllocateBuffers();
    bool GenerateToneBuffers();
};

// The recorder agent's channels as the state machine reaches them: the
// driver's recorder link installs its send and post (RecAgentSend,
// RecAgentPost); until then nothing is sent. Both return what the link
// returns (0 without a recorder).
using SmRecorderSendFn = int (*)(const char* channel, const void* data, ULONG length);
void SM_SetRecorderLink(SmRecorderSendFn send, SmRecorderSendFn post);
int SmRecorderSend(const char* channel, const void* data, ULONG length);
int SmRecorderPost(const char* channel, const void* data, ULONG length);

// Copies the text of an IMM field of fieldSize bytes into out (outSize bytes),
// reading nothing past the field and always terminating; returns its length.
ULONG SmFieldText(const void* field, ULONG fieldSize, char* out, ULONG outSize);

// Creation and destruction as the wrapper calls them.
StateMachine* create_SM(StateMachine* existing);
StateMachine* SM_Create(const HWCardInterface* hw);
void SM_Destroy(StateMachine* sm);
