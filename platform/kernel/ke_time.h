// Kernel time queries and due-time conversion, all on platform/clock.
//
// Interrupt time counts 100 ns units from the clock's origin; system time is
// 100 ns units since 1601-01-01 (on the virtual clock a fixed date plus the
// clock's time, so tests see the same values every run).
#pragma once

#include <cstdint>

#include "platform/kernel/ntdef.h"

void KeQuerySystemTime(PLARGE_INTEGER current_time);
ULONGLONG KeQueryInterruptTime();
// Ticks of KeQueryTimeIncrement() 100 ns units each.
void KeQueryTickCount(PLARGE_INTEGER tick_count);
ULONG KeQueryTimeIncrement();
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
// Busy-waits (real time); for short hardware settling delays only.
void KeStallExecutionProcessor(ULONG microseconds);

namespace mirel::kernel {

// The clock time (platform/clock nanoseconds) at which a kernel time-out or
// due time ends: negative values are relative in 100 ns units, positive ones
// absolute system time, nullptr never ends.
int64_t DeadlineFromDueTime(const LARGE_INTEGER* due_time);

}  // namespace mirel::kernel
