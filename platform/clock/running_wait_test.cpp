// The running-time wait on the virtual clock: a jump far past the bound is
// one slice, slices that pass one by one add up to the bound.
#include "platform/clock/running_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"

namespace mirel::clock {
namespace {

class RunningWaitTest : public ::testing::Test {
  protected:
    void SetUp() override { UseVirtual(1'000'000'000); }
    void TearDown() override { UseReal(); }
};

// A wait on the time the process runs: a jump of the clock far past its
// bound (the process stopped a minute) counts as one slice and the wait goes
// on until what it waits for comes; time that passes slice by slice counts
// in full, and past the bound the wait gives up.
TEST_F(RunningWaitTest, CountsAJumpOfTheClockAsOneSliceAndGivesUpPastItsBound) {
    constexpr int64_t kS = 1'000'000'000;
    for (const bool jump : {true, false}) {
        SCOPED_TRACE(jump ? "stopped a minute, then what it waits for comes" : "slice by slice");
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        std::atomic<int> result{-1};
        std::atomic<int64_t> looked{0};  // the clock at the wait's last look
        const int64_t start = NowNs();
        std::thread t([&] {
            std::unique_lock<std::mutex> lock(m);
            result = WaitRunning(lock, cv, 1 * kS,
                                 [&] {
                                     looked = NowNs();
                                     return ready;
                                 })
                         ? 1
                         : 0;
        });
        EXPECT_TRUE(mirel::testing::WaitForClockWaiters());
        if (jump) {
            Advance(60 * kS);
            EXPECT_TRUE(mirel::testing::WaitUntil("the wait's look after the jump", [&] {
                return looked.load() >= start + 60 * kS;
            }));
            {
                std::lock_guard<std::mutex> lock(m);
                ready = true;
            }
            cv.notify_all();
        } else {
            // Each look finds a slice or more gone: the bound comes.
            EXPECT_TRUE(mirel::testing::WaitUntil("the wait given up", [&] {
                if (result.load() >= 0) return true;
                Advance(kRunningSliceNs);
                return false;
            }));
        }
        t.join();
        EXPECT_EQ(result.load(), jump ? 1 : 0);
    }
}

}  // namespace
}  // namespace mirel::clock
