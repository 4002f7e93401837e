// StateMachineOps: the state machine's table of operations, through which
// the card host (always through the serialising wrapper) calls it.
//
// The table is the object's virtual table: slots 0-37 are the virtual
// functions below in declaration order (the order is the interface; a unit
// test checks every slot number), slot 38 is the deleting destructor that
// StateMachine adds. The base form returns 0 from every slot.
//
// Every argument and result is a 32-bit value or a pointer.
#pragma once

#include "drivers/jxusbvip/statemachine/sm_settings.h"
#include "platform/kernel/ntdef.h"

struct IMM;

class StateMachineOps {
  public:
    // Slot 0: the 10 ms tick, with the hook (HS_*) and line (LS_*) states read from the pins.
    virtual void SM_OnInterrupt(ULONG, ULONG) {}
    // Slot 1: one IMM from a client; size is its length in bytes.
    virtual ULONG SM_GetIncomingEvent(IMM*, ULONG) { return 0; }
    // Slot 2: echo-canceller coefficient request (CoeffsDebugMessage, size).
    virtual ULONG SM_GetECCoeffs(void*, ULONG) { return 0; }
    // Slot 3: one confirmed PSTN ring.
    virtual void SM_RingDetected() {}
    // Slot 4: does nothing.
    virtual void SM_Reserved() {}
    // Slot 5: capture and playback positions in bytes.
    virtual void SM_Reposition(ULONG, ULONG) {}
    virtual void SM_StartPlaybackStream() {}                            // slot 6
    virtual void SM_StopPlaybackStream() {}                             // slot 7
    virtual void SM_StopEchoCanceller() {}                              // slot 8
    virtual void SM_RestartEchoCanceller() {}                           // slot 9
    virtual void SM_UpdateIVRTriggeredByPSTNParams(const CFParams*) {}  // slot 10
    virtual void SM_UpdateIVRTriggeredByVOIPParams(const CFParams*) {}  // slot 11
    virtual void SM_UpdateTollBypassParams(const TBParams*) {}          // slot 12
    // Slot 13: the 7-character key setting.
    virtual void SM_UpdateCommandKeySequence(const char*) {}
    virtual void SM_UpdateDtmfGenPrms(const DtmfGenPrms*) {}  // slot 14
    // Slot 15: off-hook time in ticks.
    virtual void SM_UpdateOffhookTimeLength(ULONG) {}
    virtual void SM_UpdateHardwareType(ULONG) {}                         // slot 16
    virtual void SM_SetVOIPModeAsDefault(ULONG) {}                       // slot 17
    virtual void SM_SetDummyLoadPolicyDuringVOIPCalls(ULONG) {}          // slot 18
    virtual void SM_SetCIDCircuitControlledByDummyBitOnlyFlag(ULONG) {}  // slot 19
    virtual void SM_SetLineStateConfirmationTimeInMs(ULONG) {}           // slot 20
    virtual void SM_ReportAgentRunning(ULONG) {}                         // slot 21
    // Slot 22: enable flag, interval in minutes.
    virtual void SM_SetSwapDetectorTimer(ULONG, ULONG) {}
    virtual void SM_UpdateCallFwEnDetectorPrm(const CallFwEnDetectorPrm*) {}  // slot 23
    virtual void SM_SWHookDetectorParams(const SWHookDetectorParams*) {}      // slot 24
    virtual void SM_UpdateAmpPeakForCallSounds(ULONG) {}                      // slot 25
    virtual void SM_UpdateECParameters(const ECParams*) {}                    // slot 26
    virtual void SM_UpdateECTesterParameters(const ECTesterParams*) {}        // slot 27
    virtual void SM_UpdateCallerIDParams(const cidParams*) {}                 // slot 28
    // Slot 29: capture configuration, playback configuration, test mode, DTMF digit.
    virtual void SM_UpdateDebugSignalsParameters(const DebugSignalCfg*, const DebugSignalCfg*,
                                                 ULONG, ULONG) {}
    virtual void SM_UpdatePlayBackAttenuation(float) {}  // slot 30
    // Slot 31: stream id, sample buffer, count in bytes.
    virtual ULONG SM_CaptureData(ULONG, void*, ULONG) { return 0; }
    // Slot 32: stream id, sample buffer, count in bytes.
    virtual ULONG SM_PlaybackData(ULONG, const void*, ULONG) { return 0; }
    virtual void SM_InitProdTestExtFreqThreshold(const ProdTestThresholds*) {}  // slot 33
    // Slot 34: unit id, stream id, sample rate, playback flag.
    virtual ULONG SM_SetStreamFormat(ULONG, ULONG, ULONG, ULONG) { return 0; }
    virtual ULONG SM_GetVOIPModeAsDefault() { return 0; }  // slot 35
    virtual void SM_GetSnapshot(SmSnapshot*) {}            // slot 36
    virtual void SM_DestroyFinally() {}                    // slot 37

  protected:
    StateMachineOps() = default;
    // Not virtual: the deleting destructor is slot 38 of StateMachine.
    ~StateMachineOps() = default;
};

// Slot numbers, for hosts that name the operations by number.
constexpr int kSmOpsSlots = 39;
