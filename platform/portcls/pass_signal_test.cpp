#include "platform/portcls/pass_signal.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using mirel::portcls::PassSignal;

// A pass counted before the waiter looked at the count, whose look at the
// waiter comes only after the waiter announced itself (its thread
// preempted in between), is not the pass the waiter sleeps for: it must
// leave the wake-up to the next pass, which moves the count the waiter
// sleeps at.
TEST(PassSignal, OnlyThePassThatLeavesTheWaitersCountWakesIt) {
    PassSignal s;
    const uint32_t late = s.Advance();  // a pass, its thread preempted
    const uint32_t seen = s.Count();    // the waiter looks: that pass is seen
    s.Announce(seen);                   // and goes to sleep at it
    s.Wake(late);                       // the preempted pass goes on
    EXPECT_EQ(s.Wakeups(), 0u);
    s.Pass();  // the next pass: the waiter's
    EXPECT_EQ(s.Wakeups(), 1u);
    s.Pass();  // more passes of the same tick: no further system call
    s.Pass();
    EXPECT_EQ(s.Wakeups(), 1u);
    EXPECT_EQ(s.Count(), seen + 3);
}

// A waiter announced at a count no pass leaves any more is not woken by
// later passes (passes met awake cost nothing), and Wait returns at once
// when the count has already moved.
TEST(PassSignal, PassesMetAwakeMakeNoSystemCall) {
    PassSignal s;
    s.Pass();
    EXPECT_EQ(s.Wakeups(), 0u);
    EXPECT_EQ(s.Wait(0), 1u);
    s.Announce(1);
    s.Pass();  // leaves 1: the announced waiter's pass
    s.Pass();
    EXPECT_EQ(s.Wakeups(), 1u);
    EXPECT_EQ(s.Wait(1), 3u);
}

// A thread in Wait returns after a pass, each time, however its waits and
// the passes interleave: the passing thread takes its turn only once the
// waiter has looked at the count (Wait's first load is done when the
// waiter has published the count it waits at), so every wait has its pass.
TEST(PassSignal, EveryWaitEndsWithThePassAfterIt) {
    PassSignal s;
    constexpr uint32_t kRounds = 2000;
    std::atomic<uint32_t> waiting{UINT32_MAX};
    std::thread waiter([&] {
        uint32_t seen = s.Count();
        for (uint32_t i = 0; i < kRounds; ++i) {
            waiting.store(seen);
            waiting.notify_one();
            seen = s.Wait(seen);
        }
    });
    for (uint32_t i = 0; i < kRounds; ++i) {
        waiting.wait(UINT32_MAX);  // the waiter's next wait has its count
        const uint32_t seen = waiting.exchange(UINT32_MAX);
        EXPECT_EQ(seen, s.Count());
        s.Pass();
    }
    waiter.join();
    EXPECT_EQ(s.Count(), kRounds);
}

}  // namespace
