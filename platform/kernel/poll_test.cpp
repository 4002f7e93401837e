#include "platform/kernel/poll.h"

#include <gtest/gtest.h>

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

}  // namespace
