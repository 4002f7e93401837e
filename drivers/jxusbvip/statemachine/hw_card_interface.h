// HWCardInterface: the one record through which the telephony state machine
// reaches the hardware.
//
// The card fills it (nineteen callbacks, the callback towards the programs'
// queues, the audio and buffer parameters) and hands its address to the state
// machine when it creates it; the state machine keeps the pointer for its life
// and never writes into the record. Every HW_* callback is a plain function
// taking the opaque pHWContext first, so any host that fills the record can
// run the state machine.
//
// In-process table: the member order is the documented one (39 members); the
// callbacks and pointers keep their native width.
#pragma once

#include <cstddef>

#include "platform/kernel/ntdef.h"

struct IMM;

using HW_VoidFn = void (*)(PVOID ctx);
using HW_VoidUlongFn = void (*)(PVOID ctx, ULONG value);
using HW_UlongFn = ULONG (*)(PVOID ctx);
using HW_UlongUlongFn = ULONG (*)(PVOID ctx, ULONG value);
using HW_SetPropertyFn = ULONG (*)(PVOID ctx, ULONG id, ULONG value);
using CallbackToAgentFn = void (*)(PVOID ioCtx, IMM* msg, ULONG size);

struct HWCardInterface {
    HW_VoidUlongFn HW_SetPhoneConnection;           // 0  (ctx, PC_*)
    HW_VoidFn HW_RingStart;                         // 1
    HW_VoidFn HW_RingStop;                          // 2
    HW_VoidFn HW_RingSequenceEnded;                 // 3
    HW_VoidUlongFn HW_SimulateCentralOffice;        // 4  (ctx, on): dummy DC load
    HW_UlongFn HW_GetHookState;                     // 5  -> HS_*
    HW_UlongFn HW_GetLineState;                     // 6  -> LS_*
    HW_UlongFn HW_GetPhoneConnection;               // 7  -> PC_*
    HW_UlongFn HW_GetPlaybackPosition;              // 8  -> bytes
    HW_UlongFn HW_GetCapturePosition;               // 9  -> bytes
    HW_VoidUlongFn HW_SetSwapSwitch;                // 10 (ctx, on)
    HW_UlongFn HW_GetSwapDetector;                  // 11 -> 0/1
    HW_UlongFn HW_GetDC_State;                      // 12
    HW_UlongUlongFn HW_SetDC_State;                 // 13 (ctx, 1 normal / 2 high)
    HW_VoidUlongFn HW_SetCIDType1TransmissionMode;  // 14 (ctx, on)
    HW_UlongFn HW_GetRecordState;                   // 15
    HW_UlongUlongFn HW_SetRecordState;              // 16 (ctx, on)
    HW_UlongUlongFn HW_GetProperty;                 // 17 (ctx, id) -> value
    HW_SetPropertyFn HW_SetProperty;                // 18 (ctx, id, value) -> result
    CallbackToAgentFn pfnCallbackToAgent;           // 19 (pIoContext, IMM*, 620)
    ULONG dwCaps;                                   // 20 capability bits (kHwCap*)
    ULONG dwHWSampleRate;                           // 21 samples per second
    ULONG dwHWCaptureSampleSize;                    // 22 bytes per capture sample
    ULONG dwHWActualCaptureSampleSize;              // 23 ... as transferred
    ULONG dwHWPlaybackSampleSize;                   // 24 bytes per playback sample
    ULONG dwHWActualPlaybackSampleSize;             // 25 ... as transferred
    ULONG dwHWPlaybackSampleMask;                   // 26 mask OR-ed into playback samples
    PVOID pDMACaptureBuffer;                        // 27 capture transfer ring
    ULONG dwDMACaptureBufferSize;                   // 28 its size in bytes
    PVOID pDMAPlaybackBuffer;                       // 29 playback transfer ring
    ULONG dwDMAPlaybackBufferSize;                  // 30 its size in bytes
    ULONG dwCapturePTCSize;                         // 31 capture samples per tick
    ULONG dwPlaybackPTCSize;                        // 32 playback samples per tick
    ULONG dwGapSize;                                // 33 playback bytes kept ahead of the codec
    ULONG dwMinGapSize;                             // 34 below this the gap is refilled
    ULONG bDisableSwapDetection;                    // 35 no jack-swap detection or switching
    ULONG bEnableCallRecorder;                      // 36 recorder key commands honoured
    PVOID pHWContext;                               // 37 first argument of every HW_*
    PVOID pIoContext;                               // 38 first argument of pfnCallbackToAgent
};

constexpr size_t kHWCardInterfaceMembers = 39;
static_assert(offsetof(HWCardInterface, pfnCallbackToAgent) == 19 * sizeof(void*));
static_assert(offsetof(HWCardInterface, pIoContext) > offsetof(HWCardInterface, pHWContext));

// dwCaps bits.
constexpr ULONG kHwCapSwapJacksA = 0x004;  // with kHwCapSwapJacksB: jacks can be swapped
constexpr ULONG kHwCapSwapJacksB = 0x008;
constexpr ULONG kHwCapSwapJacks = kHwCapSwapJacksA | kHwCapSwapJacksB;
constexpr ULONG kHwCapLinePresenceSense = 0x040;  // a missing line makes the phone VoIP-only
constexpr ULONG kHwCapNoIdleLineConference = 0x200;
constexpr ULONG kHwCapDummyLoad = 0x400;  // PSTN hook control (hold, forwarding)
constexpr ULONG kHwCapWakeOnRing = 0x800;
constexpr ULONG kHwCapWakeOnOffHook = 0x1000;
// The USB adapter's capabilities.
constexpr ULONG kHwCapsUsbAdapter = 0x6FE;

// The USB adapter's audio parameters.
constexpr ULONG kHwSampleRate = 9600;
constexpr ULONG kHwSamplesPerTick = 96;
constexpr ULONG kHwDmaBufferSize = 3840;
constexpr ULONG kHwGapSize = kHwDmaBufferSize >> 1;
constexpr ULONG kHwMinGapSize = kHwGapSize >> 1;

// Card property ids the state machine uses.
constexpr ULONG kHwPropIvrPermitted = 0;
constexpr ULONG kHwPropHoldVoipForPstnCalls = 1;
constexpr ULONG kHwPropHoldVoipForPstnHoldOrWaiting = 2;
constexpr ULONG kHwPropConferenceSplit = 3;
constexpr ULONG kHwPropPrintSoftwareVersion = 4;
constexpr ULONG kHwPropCaps = 10;
