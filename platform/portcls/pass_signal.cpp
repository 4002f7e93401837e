#include "platform/portcls/pass_signal.h"

namespace mirel::portcls {

uint32_t PassSignal::Wait(uint32_t seen) {
    uint32_t now = count_.load();
    while (now == seen) {
        // Announced first, the count looked at after (in wait): either this
        // look sees the pass that leaves seen, or that pass sees the
        // announcement and wakes the sleeper.
        Announce(seen);
        count_.wait(seen);
        now = count_.load();
    }
    return now;
}

void PassSignal::Wake(uint32_t before) {
    if (sleeper_.load() != before) return;
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    count_.notify_all();
}

}  // namespace mirel::portcls
