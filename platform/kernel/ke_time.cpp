/*
 * Answers the kernel's time queries from one nanosecond clock, dividing by 100 to get 100 ns
 * units. Interrupt time and ticks count from that clock's origin, while system time adds a fixed
 * date on the virtual clock and otherwise reads the wall clock. DeadlineFromDueTime goes the other
 * way and turns a due time into a clock time to wait for.
 */
#include "platform/kernel/ke_time.h"

#include <chrono>

#include "platform/clock/clock.h"

namespace {

// 2007-01-01 00:00:00 UTC in 100 ns units since 1601: the date that system
// time starts from on the virtual clock.
constexpr int64_t kVirtualEpoch = 128120832000000000LL;
// 1970-01-01 in 100 ns units since 1601.
constexpr int64_t kUnixEpoch = 116444736000000000LL;
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms

int64_t SystemTimeNow() {
    if (mirel::clock::IsVirtual()) return kVirtualEpoch + mirel::clock::NowNs() / 100;
    auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return kUnixEpoch + since_1970 / 100;
}

}  // namespace

void KeQuerySystemTime(PLARGE_INTEGER current_time) {
    current_time->QuadPart = SystemTimeNow();
}

ULONGLONG KeQueryInterruptTime() {
    return static_cast<ULONGLONG>(mirel::clock::NowNs() / 100);
}

void KeQueryTickCount(PLARGE_INTEGER tick_count) {
    // One second is 10,000,000 units and so 64 ticks; a tick that has only begun is not counted.
    tick_count->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / kTimeIncrement);
}

ULONG KeQueryTimeIncrement() {
    return kTimeIncrement;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency != nullptr) frequency->QuadPart = mirel::clock::PerformanceFrequency();
    LARGE_INTEGER v;
    v.QuadPart = mirel::clock::PerformanceCounter();
    return v;
}

void KeStallExecutionProcessor(ULONG microseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < end) {
    }
}

namespace mirel::kernel {

int64_t DeadlineFromDueTime(const LARGE_INTEGER* due_time) {
    if (due_time == nullptr) return mirel::clock::kForever;
    int64_t now = mirel::clock::NowNs();
    LONGLONG q = due_time->QuadPart;
    int64_t delta_ns;
    if (q <= 0) {
        // Relative; guard against overflow of huge intervals.
        delta_ns = (q < -(INT64_MAX / 100)) ? INT64_MAX : -q * 100;
    } else {
        // System time and the clock have different origins, so an absolute time is first made a
        // distance from now. One already past gives 0.
        int64_t d = q - SystemTimeNow();
        delta_ns = d <= 0 ? 0 : (d > INT64_MAX / 100 ? INT64_MAX : d * 100);
    }
    // Compared before adding, so the sum cannot overflow. A due time of -10000 gives now plus
    // 1,000,000 ns (1 ms), and 0 gives now itself.
    return delta_ns >= INT64_MAX - now ? mirel::clock::kForever : now + delta_ns;
}

}  // namespace mirel::kernel
