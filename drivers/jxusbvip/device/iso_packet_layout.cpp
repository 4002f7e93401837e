/*
 * Splits a block's bytes over its packets, evenly where possible, otherwise through a five-packet
 * pattern of a basic size plus 2-byte extras.
 */
#include "drivers/jxusbvip/device/iso_packet_layout.h"

bool IsoPacketLayout::Compute(ULONG bufferSize, ULONG packets, cTraceChannel& trace) {
    *this = IsoPacketLayout{};
    const ULONG b = bufferSize;
    const ULONG p = packets;
    if (p == 0 || p > kMaxPackets - 1) return false;
    if (b % p == 0) {
        Base = Average = b / p;
        Period = 0;
    } else {
        if (p % 5 != 0 || b % (p / 5) != 0) return false;
        const ULONG q = b / (p / 5);
        Base = Average = q / 5;
        if (Base & 1) --Base;
        // Lowering Base leaves Average as it was. With q = 96, 19 becomes 18 and r = 96 - 90 = 6,
        // giving three extras; an odd q ends at 1 and fails.
        LONG r = static_cast<LONG>(q) - 5 * static_cast<LONG>(Base);
        for (ULONG i = 0; i < 5 && r > 1; ++i) {
            Delta[i] = 2;
            r -= 2;
        }
        if (r != 0) return false;
        Period = 5;
    }
    TRACE_CH(trace, 1, "Basic size %ld, average %ld", static_cast<long>(Base),
             static_cast<long>(Average));
    for (ULONG i = 0; i < 5; ++i)
        TRACE_CH(trace, 1, "Delta[%ld] = %ld", static_cast<long>(i), static_cast<long>(Delta[i]));
    return Base != 0;
}
