// DtmfGenPrms: the DTMF generator's settings record, as the settings loader
// builds it and the state machine hands it to the generator.
#pragma once

#include "platform/kernel/ntdef.h"

struct DtmfGenPrms {
    ULONG dtmfLength;          // tone, ms
    ULONG silencePeriod;       // silence after a tone, ms
    ULONG highSinusAmp;        // peak of the high-group tone
    ULONG silenceDtmfPeriod;   // the pause character, ms
    ULONG silenceBeforeDtmfs;  // ms, used by the state machine
    float lowSinusAmpRel;      // dB of the low group relative to the high group
};
static_assert(sizeof(DtmfGenPrms) == 24);
