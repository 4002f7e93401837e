// The passes of the process and the one thread that waits for the next of
// them (the pass waker of the audio endpoints, host/pass_waker.h): a count,
// and a wake-up only for a waiter that sleeps. The waiter announces the
// count it sleeps at; only the pass that moves the count away from it makes
// the system call, so the passes after it in the same tick, and the passes
// of a tick a waiter meets awake, make none. A pass counted before the
// waiter looked at the count never takes the wake-up meant for the next one
// (a passing thread preempted between its count and its look at the waiter
// would otherwise leave the waiter asleep through every later pass).
#pragma once

#include <atomic>
#include <cstdint>

namespace mirel::portcls {

class PassSignal {
  public:
    uint32_t Count() const { return count_.load(); }
    // Counts a pass and wakes the waiter it is the next pass for.
    void Pass() { Wake(Advance()); }
    // Returns the count once it is no longer seen.
    uint32_t Wait(uint32_t seen);
    // The wake-ups the passes made (system calls).
    uint32_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

    // The steps of Pass and of Wait, apart so that a test can put one
    // thread's steps between another's. Advance counts a pass and returns
    // the count before it; Wake(before) wakes a waiter announced at before.
    // Announce(seen): the waiter's step before it sleeps at seen.
    uint32_t Advance() { return count_.fetch_add(1); }
    void Wake(uint32_t before);
    void Announce(uint32_t seen) { sleeper_.store(seen); }

  private:
    std::atomic<uint32_t> count_{0};
    // The count the waiter sleeps at (announced before it looks a last
    // time). Never cleared: a pass leaves a count once, so the stale value
    // of a waiter gone matches no later pass (until the count wraps after
    // 2^32 passes, which costs one needless system call).
    std::atomic<uint32_t> sleeper_{UINT32_MAX};
    std::atomic<uint32_t> wakeups_{0};
};

}  // namespace mirel::portcls
