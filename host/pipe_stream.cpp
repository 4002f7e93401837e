/*
 * Moves whole records through a FIFO that may take or give only part of them at a time. Each loop
 * moves what it can, tells the pipe how much it wants next, looks once more, and only then sleeps
 * in WaitIo. The deadline is fixed on entry, so the timeout covers the whole call and not each
 * wait. After a result other than kDone, part of the data may already have moved, and the caller
 * is not told how much.
 */
#include "host/pipe_stream.h"

#include <algorithm>

#include "platform/clock/clock.h"
#include "platform/win32/waitable.h"

namespace mirel::host {

namespace {

// Waits for the pipe's I/O event or the stop; kDone when the pipe may have
// moved.
PipeWait WaitIo(NPipe* pipe, HANDLE stop, int64_t deadline_ns) {
    int connected = 0;
    NPipeIsConnected(pipe, &connected);
    if (!connected) return PipeWait::kClosed;
    uint32_t wait_ms = INFINITE;
    if (deadline_ns >= 0) {
        const int64_t left = deadline_ns - mirel::clock::NowNs();
        if (left <= 0) return PipeWait::kTimeout;
        // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning with 0. Waits over 60 s
        // are cut into pieces.
        wait_ms = static_cast<uint32_t>(std::min<int64_t>((left + 999'999) / 1'000'000, 60'000));
    }
    HANDLE handles[2] = {NPipeGetIoEvent(pipe), stop};
    const DWORD count = stop != nullptr ? 2 : 1;
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, wait_ms);
    if (r == WAIT_OBJECT_0 + 1) return PipeWait::kStopped;
    // A wait that ran out also ends here: the caller looks at the pipe again, and the next WaitIo
    // reports kTimeout once the deadline has passed.
    return PipeWait::kDone;
}

int64_t Deadline(uint32_t timeout_ms) {
    // -1 stands for no deadline; WaitIo tests for a negative value.
    return timeout_ms == INFINITE ? -1 : mirel::clock::NowNs() + int64_t{timeout_ms} * 1'000'000;
}

}  // namespace

PipeWait PipeReadExact(NPipe* pipe, void* buffer, uint32_t n, HANDLE stop, uint32_t timeout_ms) {
    auto* p = static_cast<uint8_t*>(buffer);
    const int64_t deadline = Deadline(timeout_ms);
    uint32_t capacity = kNPipeFifoSize;
    NPipeGetInCapacity(pipe, &capacity);
    while (n > 0) {
        uint32_t got = n;
        NPipeRead(pipe, p, &got);
        p += got;
        n -= got;
        if (n == 0) break;
        // Capped at the capacity, since the FIFO can never hold more: with 10,000 bytes left and a
        // capacity of 4,096, it asks for 4,096.
        NPipeSetIoWanted(pipe, std::min(n, capacity), 0);
        uint32_t ready = 0;
        // Catches bytes that arrived between the read and the request above, which would otherwise
        // be left to a wait.
        NPipeGetReadCount(pipe, &ready);
        if (ready > 0) continue;
        const PipeWait w = WaitIo(pipe, stop, deadline);
        if (w != PipeWait::kDone) {
            // Bytes that came with the end still count.
            NPipeGetReadCount(pipe, &ready);
            // After a close or timeout the loop goes on while bytes are ready, and ends at a later
            // wait if they do not suffice. A stop ends it at once.
            if (ready == 0 || w == PipeWait::kStopped) return w;
        }
    }
    NPipeSetIoWanted(pipe, 0, 0);
    return PipeWait::kDone;
}

PipeWait PipeWriteAll(NPipe* pipe, const void* buffer, uint32_t n, HANDLE stop,
                      uint32_t timeout_ms) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    const int64_t deadline = Deadline(timeout_ms);
    uint32_t capacity = kNPipeFifoSize;
    NPipeGetOutCapacity(pipe, &capacity);
    while (n > 0) {
        uint32_t put = n;
        NPipeWrite(pipe, p, &put);
        p += put;
        n -= put;
        if (n == 0) break;
        NPipeSetIoWanted(pipe, 0, std::min(n, capacity));
        uint32_t room = 0;
        NPipeGetWriteSpace(pipe, &room);
        if (room > 0) continue;
        const PipeWait w = WaitIo(pipe, stop, deadline);
        if (w != PipeWait::kDone) return w;
    }
    NPipeSetIoWanted(pipe, 0, 0);
    return PipeWait::kDone;
}

PipeWait PipeDrain(NPipe* pipe, HANDLE stop, uint32_t timeout_ms) {
    const int64_t deadline = Deadline(timeout_ms);
    uint32_t capacity = kNPipeFifoSize;
    NPipeGetOutCapacity(pipe, &capacity);
    for (;;) {
        uint32_t space = 0;
        NPipeGetWriteSpace(pipe, &space);
        // The FIFO is empty when its free space equals its whole capacity.
        if (space >= capacity) break;
        NPipeSetIoWanted(pipe, 0, capacity);
        // The other end may have emptied the FIFO before the request was set, so the space is read
        // again before sleeping.
        NPipeGetWriteSpace(pipe, &space);
        if (space >= capacity) break;
        const PipeWait w = WaitIo(pipe, stop, deadline);
        if (w != PipeWait::kDone) return w;
    }
    NPipeSetIoWanted(pipe, 0, 0);
    return PipeWait::kDone;
}

}  // namespace mirel::host
