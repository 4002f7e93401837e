/*
 * Splits one bounded wait into slices and charges each with a capped share of the clock, so pred()
 * gets further looks after a jump.
 */
#include "platform/clock/running_wait.h"

#include <algorithm>

#include "platform/clock/clock.h"

namespace mirel::clock {

bool WaitRunning(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t ns,
                 const std::function<bool()>& pred) {
    if (ns == kForever) return WaitUntil(lock, cv, kForever, pred);
    for (int64_t counted = 0;;) {
        const int64_t start = NowNs();
        const int64_t slice = std::min(kRunningSliceNs, ns - counted);
        if (WaitUntil(lock, cv, start + slice, pred)) return true;
        // With ns at 1 s, a 60 s jump adds 200 ms.
        counted += std::min(NowNs() - start, 2 * kRunningSliceNs);
        if (counted >= ns) return pred();
    }
}

}  // namespace mirel::clock
