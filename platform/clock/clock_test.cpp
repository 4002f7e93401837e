#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/wait_test_support.h"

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
    ASSERT_TRUE(mirel::testing::WaitForClockWaiters());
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

// The thread advancing lends the advance while it waits on another thread:
// that thread's advances run nested in the held one, and no other thread's;
// once the loan has gone, the borrower is refused again.
TEST_F(VirtualClockTest, OnlyTheBorrowerAdvancesDuringALoan) {
    const int64_t t0 = NowNs();
    std::vector<int64_t> seen;
    std::atomic<int> step{0};  // 1: advance on loan, 3: advance after it
    const auto Step = [&step](int n) {
        return mirel::testing::WaitUntil("the next step", [&step, n] { return step.load() == n; });
    };
    bool during_loan = false;
    bool stranger = true;
    bool after_loan = true;
    // Alive throughout (a thread that ended may pass its id on).
    std::thread borrower([&] {
        EXPECT_TRUE(Step(1));
        during_loan = TryAdvance(2);
        step = 2;
        EXPECT_TRUE(Step(3));
        after_loan = TryAdvance(4);
        step = 4;
    });
    int id = AddAdvanceListener([&](int64_t now) {
        seen.push_back(now);
        if (seen.size() != 1) return;
        {
            AdvanceLoan loan(borrower.get_id());
            step = 1;
            EXPECT_TRUE(Step(2));
            std::thread([&] { stranger = TryAdvance(3); }).join();
        }
        step = 3;
        EXPECT_TRUE(Step(4));
    });
    Advance(1);
    borrower.join();
    RemoveAdvanceListener(id);
    EXPECT_TRUE(during_loan);
    EXPECT_FALSE(stranger);
    EXPECT_FALSE(after_loan);
    EXPECT_EQ(seen, (std::vector<int64_t>{t0 + 1, t0 + 3}));
    EXPECT_EQ(NowNs(), t0 + 3);
}

// A program on the virtual clock whose threads still advance it, wait on it
// and have listeners on it while the process ends (its main thread returns
// or calls exit): the clock's state is still there for them.
TEST(VirtualClockExitTest, OutlivesTheThreadsStillOnItAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UseVirtual(0);
            static std::atomic<int> advances{0};
            AddAdvanceListener([](int64_t) { ++advances; });
            std::thread([] {
                std::mutex m;
                std::condition_variable cv;
                std::unique_lock<std::mutex> lock(m);
                WaitUntil(lock, cv, kForever, [] { return false; });
            }).detach();
            std::thread([] {
                for (;;) Advance(1'000'000);
            }).detach();
            if (!mirel::testing::WaitUntil("the advancing thread",
                                           [] { return advances.load() >= 100; }))
                std::_Exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RealClockTest, IsMonotonic) {
    UseReal();
    int64_t a = NowNs();
    SleepNs(1'000'000);
    EXPECT_GE(NowNs() - a, 1'000'000);
}

}  // namespace
}  // namespace mirel::clock
