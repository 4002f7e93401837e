// The line's ring, confirmed from the edges of the adapter's ring-sense bit:
// edges are counted from the first one, and once they have come for long
// enough their rate must lie in the band of ringing frequencies. A pause
// without edges ends the ring. Times come from the driver's millisecond
// clock; differences are unsigned 32-bit.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"

class VoIPRingDetector : public SDPoolObject {
  public:
    enum Result : ULONG { kIdle = 0, kActive = 1, kConfirmed = 2 };

    VoIPRingDetector();
    // One look: edge set when the ring sense changed. kConfirmed for the edge
    // that confirms the ring (once per ring), kActive while a ring is under
    // way, else kIdle.
    ULONG Process(bool edge);

    // The settings' defaults, until the registry's are applied.
    static constexpr ULONG kDefaultTimeoutMs = 650;
    static constexpr ULONG kDefaultMinRingMs = 220;

    cTraceChannel trace;
    ULONG timeoutMs = kDefaultTimeoutMs;
    ULONG minRingMs = kDefaultMinRingMs;
    ULONG maxFreq = 60;
    ULONG minFreq = 10;
    ULONG detected = 0;
    ULONG edgeCount = 0;
    ULONG lastEdgeMs;
    ULONG ringStartMs;

  private:
    void Restart(ULONG now);
};
