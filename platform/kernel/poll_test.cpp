#include "platform/kernel/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"

namespace {

constexpr int64_t kMs = 1'000'000;

class PollTest : public ::testing::Test {
  protected:
    void SetUp() override { mirel::clock::UseVirtual(0); }
    void TearDown() override { mirel::clock::UseReal(); }
};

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

}  // namespace
