// CallFwEnDetectorPrm: the energy and idle detector's settings record, as
// the settings loader builds it.
#pragma once

#include "platform/kernel/ntdef.h"

struct CallFwEnDetectorPrm {
    ULONG IdleTimeout;              // seconds of silence that end a call
    ULONG LeaveMessageIdleTimeout;  // not taken over: the detector keeps its own
    float CaptureEnergyThreshold;   // dB
    float PlaybackEnergyThreshold;  // dB
};
static_assert(sizeof(CallFwEnDetectorPrm) == 16);
