/*
 * Turns a stream of looks at the ring sense into ring states. Process compares the clock with the
 * last edge: an edge extends or confirms the ring, and a pause of timeoutMs makes Restart clear
 * the count. Looks without an edge matter too, since they end a ring that has stopped.
 */
#include "drivers/jxusbvip/hwcard/voip_ring_detector.h"

namespace {
ULONG NowMs() {
    return static_cast<ULONG>(GetTimeInMs());
}
}  // namespace

VoIPRingDetector::VoIPRingDetector()
    : trace("VoIPRingDetector"), lastEdgeMs(NowMs()), ringStartMs(lastEdgeMs) {}

void VoIPRingDetector::Restart(ULONG now) {
    TRACE_CH(trace, 0, "Ring detection time out (%d)", static_cast<int>(now - lastEdgeMs));
    edgeCount = 0;
    ringStartMs = now;
    detected = 0;
}

ULONG VoIPRingDetector::Process(bool edge) {
    const ULONG now = NowMs();
    ULONG result = kIdle;
    if (edge) {
        TRACE_CH(trace, 0, "Ring");
        if (edgeCount == 0) {
            TRACE_CH(trace, 0, "First edge");
            ringStartMs = now;
            detected = 0;
        } else if (now - lastEdgeMs >= timeoutMs) {
            Restart(now);
        } else {
            TRACE_CH(trace, 0, "Since last ring %d", static_cast<int>(now - lastEdgeMs));
            const ULONG elapsed = now - ringStartMs;
            if (elapsed >= minRingMs && detected == 0 && elapsed != 0) {
                // edgeCount does not yet include this edge, so it counts intervals: 11 in 220 ms
                // give 50. The test for elapsed != 0 protects this division when minRingMs is 0.
                const ULONG freq = static_cast<ULONG>(uint64_t{edgeCount} * 1000 / elapsed);
                TRACE_CH(trace, 0, "ulCountedFreq = %d", static_cast<int>(freq));
                if (freq >= minFreq && freq <= maxFreq) {
                    detected = 1;
                    TRACE_CH(trace, 0, "Ring detected...");
                    result = kConfirmed;
                }
            }
        }
        lastEdgeMs = now;
        ++edgeCount;
    } else if (edgeCount != 0 && now - lastEdgeMs >= timeoutMs) {
        Restart(now);
    }
    if (result == kConfirmed) return kConfirmed;
    return edgeCount != 0 ? kActive : kIdle;
}
