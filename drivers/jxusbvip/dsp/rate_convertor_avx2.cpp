// The converter's polyphase loop with 256-bit vectors; this unit alone is
// built for AVX2 and runs only where the processor has it.
#include "drivers/jxusbvip/dsp/rate_convertor_avx2.h"

#include "drivers/jxusbvip/dsp/rate_convertor_polyphase.h"

bool RateConvertorAvx2Built() {
#if defined(__AVX2__)
    return true;
#else
    return false;
#endif
}

ULONG RateConvertorProcessAvx2(RcPolyphaseState* s, const int16_t* src, ULONG count, int16_t* dst,
                               ULONG room) {
#if defined(__AVX2__)
    return ProcessPolyphaseAnyTaps<kAvx2Width>(s, src, count, dst, room);
#else
    return ProcessPolyphaseAnyTaps<kPlainWidth>(s, src, count, dst, room);
#endif
}
