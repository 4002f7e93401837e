/*
 * Turns a hardware position that counts down through a circular buffer into whole elapsed blocks.
 * Init sets the sizes that Update relies on. Update measures from the last block boundary, kept in
 * precisePos, to the new position, moves the boundary by whole blocks and leaves the remainder for
 * the next call. The time of the last advance feeds the optional late check.
 */
#include "drivers/jxusbvip/hwcard/ptc_position_clock.h"

#include "drivers/jxusbvip/base/osdep.h"
#include "platform/kernel/irql.h"

void PtcPositionClock::Init(cTraceChannel& trace, ULONG buffer, ULONG blockBytes) {
    TRACE_CH(trace, 1, "%s::Init(Buffer of %lXh, PTC of %ld bytes.)", name,
             static_cast<unsigned long>(buffer), static_cast<long>(blockBytes));
    blockSize = blockBytes;
    if (buffer == 0) return;
    bufferSize = buffer;
    precisePos = buffer - 1;
    bytesPerSecond = 0;
    lastTime = 0;
}

ULONG PtcPositionClock::Update(cTraceChannel& trace, ULONG position, ULONG* late) {
    hwPos = position;
    lateCount = late != nullptr ? *late : 0;
    const int64_t now = GetTimeInMs();
    TRACE_CH(trace, 6, "%s : Trace interrupt (%ld => %ld)", name, static_cast<long>(precisePos),
             static_cast<long>(hwPos));
    ULONG blocks = 0;
    {
        // The arithmetic runs with this processor's interrupts masked.
        mirel::kernel::ScopedIrql masked(HIGH_LEVEL);
        // Stays 0 for a position beyond the buffer, so such an interrupt yields no blocks and
        // leaves precisePos alone.
        ULONG elapsed = 0;
        if (hwPos > bufferSize) {
            if (bytesPerSecond == 0)
                TRACE_CH(trace, 0,
                         " ERROR: Wrong position detected, position control is disabled!");
            else if (lastTime == 0)
                TRACE_CH(trace, 0, " ERROR: Wrong position detected at first measure!");
        } else {
            // A position above the boundary means the count wrapped: from 191 to 3800 in 3840
            // bytes, 4031 - 3800 = 231 bytes passed.
            if (precisePos < hwPos) precisePos += bufferSize;
            elapsed = precisePos - hwPos;
        }
        if (bytesPerSecond != 0 && lastTime != 0 && lastTime < now) {
            // In milliseconds: 192 bytes at 19200 bytes per second give 10. The 64-bit product
            // cannot overflow.
            const int64_t expected = static_cast<int64_t>(elapsed) * 1000 / bytesPerSecond;
            if (now - lastTime - expected > 2) {
                ++lateCount;
                TRACE_CH(trace, 1, "%s : Elapsed %ld, Transfer %ld", name,
                         static_cast<long>(now - lastTime), static_cast<long>(expected));
            }
        }
        if (blockSize == 0) blockSize = 1;
        blocks = elapsed / blockSize;
        // The remainder stays uncounted: 394 bytes with blocks of 192 move the boundary by 384,
        // and the other 10 count next time.
        precisePos -= blocks * blockSize;
    }
    if (blocks == 0) {
        TRACE_CH(trace, 6, "JXADVXD:%s: Extra interrupt detected!!!", name);
    } else if (blocks == 2) {
        TRACE_CH(trace, 3, "JXADVXD:%s:Omitted interrupt!!! (%ld =>%ld)", name,
                 static_cast<long>(precisePos), static_cast<long>(hwPos));
    } else if (blocks >= 3) {
        TRACE_CH(trace, 1, "JXADVXD:%s:%ld omitted interrupts!!!(%ld =>%ld)", name,
                 static_cast<long>(blocks), static_cast<long>(precisePos),
                 static_cast<long>(hwPos));
    }
    if (blocks > 1)
        TRACE_CH(trace, 1, "dwBlock = %ld, dwPrecisePos = %ld", static_cast<long>(blocks),
                 static_cast<long>(precisePos));
    // An extra interrupt keeps the old time, matching the boundary, which did not move either.
    if (blocks != 0) lastTime = now;
    lastBlocks = blocks;
    if (late != nullptr) *late = lateCount;
    return blocks;
}
