#include "platform/kernel/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/timer_dpc.h"

namespace {

constexpr int64_t kMs = 1'000'000;

class PollTest : public ::testing::Test {
  protected:
    void SetUp() override { mirel::clock::UseVirtual(0); }
    void TearDown() override {
        KeFlushQueuedDpcs();
        EXPECT_EQ(mirel::kernel::TimersSet(), 0u);
        mirel::clock::UseReal();
    }
};

// A DPC that stalls its processor: it busy-waits ms milliseconds on the clock,
// polling as a driver's busy loop does. With after_advance it first spins
// until another thread has begun moving the clock, so the stall runs while
// that thread's advance is under way.
struct Stall {
    int64_t ms = 0;
    bool after_advance = false;
    std::atomic<bool> begun{false};
    std::atomic<int64_t> from_ns{-1};
    std::atomic<int64_t> to_ns{-1};
};

void StallDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* stall = static_cast<Stall*>(context);
    const int64_t queued_ns = mirel::clock::NowNs();
    stall->begun = true;
    if (stall->after_advance) {
        EXPECT_TRUE(mirel::testing::WaitUntil("another thread moving the clock", [queued_ns] {
            return mirel::clock::NowNs() != queued_ns;
        }));
    }
    const int64_t from = mirel::clock::NowNs();
    stall->from_ns = from;
    while (mirel::clock::NowNs() - from < stall->ms * kMs) mirel::kernel::PollPass();
    stall->to_ns = mirel::clock::NowNs();
}

void CountDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

// Kernel threads that each poll the virtual clock take turns moving it: the
// one that advances waits for what the advance woke, and a thread that is
// itself waiting for the threads it woke counts as blocked. Two pollers must
// never hold each other's frames until the layer's safety cap gives up.
TEST_F(PollTest, TwoPollingThreadsDoNotHoldEachOthersFrames) {
    const int expiries_before = mirel::kernel::WokenCapExpiries();
    constexpr int kThreads = 3;
    constexpr int64_t kBudgetMs = 200;
    std::vector<std::thread> threads;
    std::vector<int64_t> used(kThreads, 0);
    std::latch all_running(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&used, &all_running, i] {
            mirel::kernel::CountWoken(mirel::kernel::TrackCurrentThread());
            all_running.arrive_and_wait();
            mirel::kernel::PollFor(
                kBudgetMs, [] { return false; }, &used[i]);
            mirel::kernel::ForgetCurrentThread();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_GE(used[i], kBudgetMs) << i;
    EXPECT_EQ(mirel::kernel::WokenCapExpiries(), expiries_before);
    EXPECT_EQ(mirel::kernel::WokenThreads(), 0);
    EXPECT_GE(mirel::clock::NowNs(), kBudgetMs * kMs);
}

// A thread that watches hardware without waiting makes one pass per
// millisecond of the clock, whoever moves it (the test advancing, or another
// kernel thread polling), and never moves the clock itself.
TEST_F(PollTest, AWatchingThreadPassesOncePerMillisecondWhoeverMovesTheClock) {
    std::atomic<int> passes{0};
    std::atomic<bool> stop{false};
    // Counted as running from its creation, as the kernel's threads are.
    auto* token = new mirel::kernel::RunToken;
    mirel::kernel::CountWoken(token);
    std::thread watcher([&] {
        mirel::kernel::TrackCurrentThread(token);
        while (!stop.load()) {
            ++passes;
            mirel::kernel::WatchPass();
        }
        mirel::kernel::ForgetCurrentThread();
    });
    // Until the watcher waits in its first pass (it counts as running till then).
    mirel::kernel::RunWokenThreads();
    EXPECT_EQ(passes.load(), 1);
    EXPECT_EQ(mirel::clock::NowNs(), 0);
    for (int i = 0; i < 50; ++i) mirel::clock::Advance(kMs);
    EXPECT_EQ(passes.load(), 51);
    auto* pollerToken = new mirel::kernel::RunToken;
    mirel::kernel::CountWoken(pollerToken);
    std::thread poller([pollerToken] {
        mirel::kernel::TrackCurrentThread(pollerToken);
        mirel::kernel::PollFor(30, [] { return false; });
        mirel::kernel::ForgetCurrentThread();
    });
    poller.join();
    EXPECT_EQ(passes.load(), 81);
    EXPECT_EQ(mirel::clock::NowNs(), 80 * kMs);
    stop = true;
    mirel::clock::Advance(kMs);
    watcher.join();
    EXPECT_EQ(mirel::kernel::WokenThreads(), 0);
}

// A timer expires during the one-millisecond advance of a passive-level
// poller, which then waits for the DPCs queued so far, while a DPC busy-waits
// on the clock: either the timer's own DPC, or one already stalling when the
// timer expires (a driver's busy-loop request). The stall must see the clock
// move by its length (as a stall at DISPATCH_LEVEL takes that long), and the
// poller's pass ends once it has.
TEST_F(PollTest, ADpcStallingOnTheClockDuringAPollersAdvanceSeesTimeMove) {
    constexpr int64_t kStallMs = 25;
    for (const bool timers_own_dpc : {true, false}) {
        SCOPED_TRACE(timers_own_dpc ? "the timer's DPC stalls" : "a stall runs when it expires");
        const int64_t start = mirel::clock::NowNs();
        Stall stall;
        stall.ms = kStallMs;
        stall.after_advance = !timers_own_dpc;
        KDPC stall_dpc;
        KeInitializeDpc(&stall_dpc, StallDpc, &stall);
        std::atomic<int> timer_dpc_runs{0};
        KDPC timer_dpc;
        KeInitializeDpc(&timer_dpc, CountDpc, &timer_dpc_runs);
        KTIMER timer;
        KeInitializeTimer(&timer);
        LARGE_INTEGER in_one_ms;
        in_one_ms.QuadPart = -10'000;
        KeSetTimer(&timer, in_one_ms, timers_own_dpc ? &stall_dpc : &timer_dpc);
        if (!timers_own_dpc) {
            KeInsertQueueDpc(&stall_dpc, nullptr, nullptr);
            ASSERT_TRUE(
                mirel::testing::WaitUntil("the stall begun", [&] { return stall.begun.load(); }));
        }
        mirel::kernel::PollPass();
        EXPECT_EQ(stall.from_ns.load(), start + kMs);
        EXPECT_EQ(stall.to_ns.load(), start + (1 + kStallMs) * kMs);
        EXPECT_EQ(mirel::clock::NowNs(), start + (1 + kStallMs) * kMs);
        EXPECT_EQ(timer_dpc_runs.load(), timers_own_dpc ? 0 : 1);
        EXPECT_TRUE(KeReadStateTimer(&timer));
    }
}

}  // namespace
