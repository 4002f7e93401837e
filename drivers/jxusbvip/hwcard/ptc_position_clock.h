// The modem-side card's position clock: turns the hardware's position in the
// circular transfer buffer into whole elapsed transfer blocks (PTC blocks),
// and reports omitted, extra and late interrupts in its traces.
#pragma once

#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/ntdef.h"

class PtcPositionClock {
  public:
    explicit PtcPositionClock(const char* name = "PTC clock") : name(name) {}

    // The buffer's bytes (0 keeps the buffer and the position) and the bytes
    // of one block.
    void Init(cTraceChannel& trace, ULONG buffer, ULONG blockBytes);
    // Whole blocks elapsed since the last update for the hardware position
    // hwPos (bytes, counting down through the buffer); lateCount is raised
    // when the interrupt came more than 2 ms after the transfer it reports
    // (only with bytesPerSecond set).
    ULONG Update(cTraceChannel& trace, ULONG hwPos, ULONG* lateCount);

    ULONG bufferSize = 0;
    ULONG blockSize = 0;
    ULONG precisePos = 0;
    const char* name;
    ULONG bytesPerSecond = 0;  // 0: elapsed-time checking off
    int64_t lastTime = 0;      // ms of the last update that advanced (0: none)
    ULONG hwPos = 0;
    ULONG lateCount = 0;
    ULONG lastBlocks = 0;
};
