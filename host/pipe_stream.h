// Whole records over an NPipe connection for the service's own threads:
// read or write exactly n bytes, waiting on the pipe's I/O event, and give up
// when the connection ends, the stop event is set or the time is up.
#pragma once

#include <cstdint>

#include "common/npipe.h"

namespace mirel::host {

enum class PipeWait { kDone, kClosed, kStopped, kTimeout };

// Reads exactly n bytes into buffer. timeout_ms 0xFFFFFFFF waits for ever.
PipeWait PipeReadExact(NPipe* pipe, void* buffer, uint32_t n, HANDLE stop, uint32_t timeout_ms);
// Writes exactly n bytes.
PipeWait PipeWriteAll(NPipe* pipe, const void* buffer, uint32_t n, HANDLE stop,
                      uint32_t timeout_ms);
// Waits until everything written has left the OUT FIFO, so a connection ended
// right after its last reply still delivers that reply.
PipeWait PipeDrain(NPipe* pipe, HANDLE stop, uint32_t timeout_ms);

}  // namespace mirel::host
