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
    std::atomic<bool> woke{false};
    std::thread t([&] {
        SleepNs(50'000'000);
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Advance(40'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(woke.load());
    Advance(10'000'000);
    t.join();
    EXPECT_TRUE(woke.load());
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
