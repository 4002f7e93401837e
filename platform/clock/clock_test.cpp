#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mirel::clock {
namespace {

class VirtualClockTest : public ::testing::Test {
  protected:
    void SetUp() override { UseVirtual(1'000'000'000); }
    void TearDown() override { UseReal(); }
};

TEST_F(VirtualClockTest, MovesOnlyWhenAdvanced) {
    int64_t t0 = NowNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(NowNs(), t0);
    Advance(10'000'000);
    EXPECT_EQ(NowNs(), t0 + 10'000'000);
    EXPECT_EQ(PerformanceCounter(), (t0 + 10'000'000) / 100);
    EXPECT_EQ(PerformanceFrequency(), 10'000'000);
}

TEST_F(VirtualClockTest, SleepEndsWhenTimeReachesDeadline) {
    std::atomic<int64_t> started{-1};
    std::atomic<int64_t> woke_at{-1};
    std::thread t([&] {
        started = NowNs();
        SleepNs(50'000'000);
        woke_at = NowNs();
    });
    // The sleeper counts as a waiter once its deadline is fixed; only then
    // does time move, so it must not wake before 50 ms have passed.
    while (VirtualWaiterCount() == 0) std::this_thread::yield();
    Advance(49'000'000);
    EXPECT_EQ(woke_at.load(), -1);
    Advance(1'000'000);
    t.join();
    EXPECT_EQ(VirtualWaiterCount(), 0);
    EXPECT_EQ(woke_at.load() - started.load(), 50'000'000);
}

TEST_F(VirtualClockTest, ListenersRunInOrderWithNewTime) {
    std::vector<int64_t> seen;
    int a = AddAdvanceListener([&](int64_t now) { seen.push_back(now); });
    int b = AddAdvanceListener([&](int64_t now) { seen.push_back(-now); });
    int64_t t0 = NowNs();
    Advance(5);
    RemoveAdvanceListener(a);
    Advance(5);
    RemoveAdvanceListener(b);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], t0 + 5);
    EXPECT_EQ(seen[1], -(t0 + 5));
    EXPECT_EQ(seen[2], -(t0 + 10));
}

TEST(RealClockTest, IsMonotonic) {
    UseReal();
    int64_t a = NowNs();
    SleepNs(1'000'000);
    EXPECT_GE(NowNs() - a, 1'000'000);
}

}  // namespace
}  // namespace mirel::clock
