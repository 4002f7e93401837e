// Settings records handed to the state machine's setter operations, and the
// snapshot record read by the application queues.
//
// Records owned by a signal-processing block (DTMF generator, energy
// detector, off-hook-during-ring detector, echo canceller, its tester, test
// signals, caller ID) are declared by that block; here they are only named.
#pragma once

#include <cstddef>

#include "drivers/jxusbvip/dsp/pattern_gen.h"
#include "platform/kernel/ntdef.h"

struct DtmfGenPrms;
struct CallFwEnDetectorPrm;
struct SWHookDetectorParams;
struct ECParams;
struct ECTesterParams;
struct DebugSignalCfg;
struct cidParams;

constexpr size_t kSmTextSize = 160;  // 159 characters and the NUL

// Call-forward and IVR trigger settings of one side (PSTN or VoIP).
struct CFParams {
    ULONG eMode;    // 0 off, 1 answering machine, 2 call forward
    ULONG Trigger;  // rings before the IVR answers
    char PhoneNumber[kSmTextSize];
};
static_assert(sizeof(CFParams) == 168);

// Toll-bypass settings.
struct TBParams {
    ULONG Timeout;
    char Pin[kSmTextSize];
};
static_assert(sizeof(TBParams) == 164);

// Production-test thresholds (44 bytes, ProdTestThresholds of the pattern
// generator, which builds the sweep from them); kProdTestKeep in a field leaves
// that threshold unchanged.
static_assert(sizeof(ProdTestThresholds) == 44);
constexpr ULONG kProdTestKeep = 0x12345678;
// Whether every float threshold is kProdTestKeep or a finite value of the
// driver's range (SDFloatSettingOk).
bool ProdTestThresholdsUsable(const ProdTestThresholds& t);

// Echo-canceller coefficient request (776 bytes).
constexpr ULONG MSG_TYPE_GET_NUM_OF_COEFFS = 0;
constexpr ULONG MSG_TYPE_GET_COEFFS = 1;
constexpr size_t kMaxDebugCoeffs = 192;
struct CoeffsDebugMessage {
    ULONG request;
    ULONG count;
    float coefficients[kMaxDebugCoeffs];
};
static_assert(sizeof(CoeffsDebugMessage) == 776);

// State snapshot for the application queues (16 bytes).
struct SmSnapshot {
    ULONG Flags;  // bit 0: a PSTN ring cadence is in progress
    ULONG HookState;
    ULONG LineState;
    ULONG VoipState;  // the phone connection
};
static_assert(sizeof(SmSnapshot) == 16);
