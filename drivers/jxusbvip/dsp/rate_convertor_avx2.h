// The converter's AVX2 loop, kept in a unit of its own (built with AVX2
// enabled) so that nothing else in the driver needs the instruction set.
#pragma once

#include "drivers/jxusbvip/dsp/rate_convertor.h"

// True when this build holds the AVX2 loop (x86-64 with a compiler that can
// target it); whether the processor runs it is asked separately.
bool RateConvertorAvx2Built();

// ProcessPolyphaseAnyTaps with 256-bit vectors; call only where the
// processor has AVX2.
ULONG RateConvertorProcessAvx2(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                               ULONG room);
