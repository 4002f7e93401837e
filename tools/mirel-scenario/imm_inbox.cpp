/*
 * Collects messages posted by one thread for another to wait on and take. WaitFor only looks, so
 * the message stays until Take empties the inbox.
 */
#include "tools/mirel-scenario/imm_inbox.h"

#include <algorithm>

namespace mirel::scenario {

void ImmInbox::Post(const IMM& imm) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        imms_.push_back(imm);
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    posted_.notify_all();
}

// The caller must hold mutex_.
bool ImmInbox::HasLocked(uint32_t type, uint32_t message) const {
    return std::any_of(imms_.begin(), imms_.end(),
                       [&](const IMM& imm) { return imm.Type == type && imm.Message == message; });
}

bool ImmInbox::WaitFor(uint32_t type, uint32_t message, std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping too, so a message posted earlier counts.
    return posted_.wait_for(lock, limit, [&] { return HasLocked(type, message); });
}

std::vector<IMM> ImmInbox::Take() {
    std::vector<IMM> out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(imms_);
    return out;
}

}  // namespace mirel::scenario
