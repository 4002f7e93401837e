// The bus's frame thread on the virtual clock: held up, it runs the frames
// it owes back to back; held up beyond the catch-up limit (a stopped
// process), it skips them with a log line and counts them.
#include "platform/usb/usb_bus.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/kernel/pnp.h"

namespace mirel::usb {
namespace {

constexpr int64_t kMs = 1'000'000;

class FrameThread : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual(0);
        bus_ = std::make_unique<UsbBus>(u"\\Device\\USBFDO-F");
        bus_->SetLog([this](const std::string& l) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(l);
        });
        waiters_ = mirel::clock::VirtualWaiterCount();
        bus_->StartFrameThread();
    }
    void TearDown() override {
        bus_->StopFrameThread();
        bus_.reset();
        mirel::kernel::PnpWaitIdle();
        mirel::clock::UseReal();
    }
    // Waits until the frame thread has run frames frames in all and sleeps
    // until the next one is due.
    void WaitForFrames(uint64_t frames) {
        while (bus_->GetCounters().frames != frames ||
               mirel::clock::VirtualWaiterCount() != waiters_ + 1)
            std::this_thread::yield();
    }
    std::vector<std::string> TakeLog() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(log_);
        return out;
    }

    std::unique_ptr<UsbBus> bus_;
    int waiters_ = 0;
    std::mutex mutex_;
    std::vector<std::string> log_;
};

TEST_F(FrameThread, RunsTheFramesItOwesAndSkipsOnlyBeyondTheLimit) {
    WaitForFrames(0);
    // On time, a frame each millisecond.
    for (uint64_t i = 1; i <= 3; ++i) {
        mirel::clock::Advance(kMs);
        WaitForFrames(i);
    }
    EXPECT_EQ(bus_->GetCounters().framesRunLate, 0u);
    // Held up 50 ms: the frames are all run, no line for so few.
    mirel::clock::Advance(50 * kMs);
    WaitForFrames(53);
    EXPECT_EQ(bus_->CurrentFrame(), 53u);
    EXPECT_TRUE(TakeLog().empty());
    // Held up 800 ms (as seen on a loaded machine): caught up, with a line.
    mirel::clock::Advance(800 * kMs);
    WaitForFrames(853);
    UsbBus::Counters c = bus_->GetCounters();
    EXPECT_EQ(c.framesRunLate, 49u + 799u);
    EXPECT_EQ(c.framesSkipped, 0u);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"usb: frame thread caught up: 799 frames from "
                                                  "frame 54 run late, up to 799 ms"});
    // Exactly the limit behind: still caught up.
    const uint64_t limit = UsbBus::kCatchUpNs / kMs;
    mirel::clock::Advance(UsbBus::kCatchUpNs + kMs);
    const uint64_t frames = 853 + limit + 1;
    WaitForFrames(frames);
    EXPECT_EQ(bus_->GetCounters().framesSkipped, 0u);
    TakeLog();
    // Held up three times as long (a stopped process): the frames owed but
    // the last are skipped, counted and logged; the thread goes on from now.
    mirel::clock::Advance(3 * UsbBus::kCatchUpNs);
    WaitForFrames(frames + 1);
    c = bus_->GetCounters();
    EXPECT_EQ(c.frameSkips, 1u);
    EXPECT_EQ(c.framesSkipped, 3 * limit - 1);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{
                             "usb: frame thread " + std::to_string(3 * limit - 1) +
                             " ms behind: " + std::to_string(3 * limit - 1) +
                             " frames skipped before frame " + std::to_string(frames + 1)});
    mirel::clock::Advance(kMs);
    WaitForFrames(frames + 2);
    EXPECT_EQ(bus_->GetCounters().framesSkipped, 3 * limit - 1);
}

}  // namespace
}  // namespace mirel::usb
