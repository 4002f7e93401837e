// DebugSignalCfg: the settings of one direction (capture or playback) of the
// injected test signals (Config\DebugSig) as the settings loader builds it
// and hands it to the state machine.
#pragma once

#include <cstddef>

#include "platform/kernel/ntdef.h"

struct DebugSignalCfg {
    ULONG sinFreq;      // Hz
    ULONG chirpStart;   // Hz
    ULONG chirpEnd;     // Hz
    ULONG signalType;   // 0 white noise, 1 sine, 2 chirp, 3 DTMF digit, 4 noise below 4 kHz
    float chirpCycles;  // one-way sweeps per second, stored as 4 bytes taken bit for bit
    ULONG wnAmp;
    ULONG chirpAmp;
    ULONG sinAmp;
    ULONG enabled;
};
static_assert(sizeof(DebugSignalCfg) == 36, "nine 32-bit values");
static_assert(offsetof(DebugSignalCfg, chirpCycles) == 16);
