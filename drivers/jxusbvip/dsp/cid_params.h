// cidParams: the caller-ID settings record (Config\CallerID) as the settings
// loader builds it and hands it to the state machine: the caller-ID
// generator's standard and level, the ring cadence, and the number and name
// that the settings give.
#pragma once

#include <cstddef>

#include "platform/kernel/ntdef.h"

constexpr size_t kCidParamsTextSize = 128;  // 127 characters and the NUL

struct cidParams {
    ULONG Standard;       // 0 Bell 202 (1200/2200 Hz), any other V.23 (1300/2100 Hz)
    ULONG AmplitudePeak;  // FSK peak of type 1
    ULONG SilencePeriod;  // ms of the pause before a ring burst
    ULONG RingPeriod;     // ms of a ring burst
    char phoneNumber[kCidParamsTextSize];
    char name[kCidParamsTextSize];
};
static_assert(sizeof(cidParams) == 16 + 2 * kCidParamsTextSize);
static_assert(offsetof(cidParams, phoneNumber) == 16);
