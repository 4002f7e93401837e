// The host-controller monitor on the simulated bus's UHCI controller: the
// PC's sleep and return seen in the controller's registers, started and
// stopped by the device's power handler, and only with all three options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "platform/kernel/pnp.h"

namespace {

constexpr ULONG kIoBase = 0xE000;

class HCMonitorTest : public UsbDriverWorld {
  protected:
    // Plugs an adapter whose driver key holds the three options.
    void Start(ULONG monitor, ULONG suspend, ULONG ioBase) {
        ASSERT_TRUE(bus_->SetUhciIoBase(kIoBase));
        SetOption(0, u"Alt", 1);
        SetOption(0, u"Debug.HCMon", monitor);
        SetOption(0, u"Debug.HCMon.Suspend", suspend);
        SetOption(0, u"Debug.HCIO", ioBase);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        Plug(&NewAdapter());
        device_ = Device(0);
        ASSERT_NE(device_, nullptr);
        RunMs(100);
    }
    static void RunMs(int64_t ms) {
        for (int64_t i = 0; i < ms; ++i) mirel::clock::Advance(1'000'000);
    }
    // The PC sleeps and comes back: the device's power handler tells its
    // sleep observer, the monitor.
    void SleepAndWake() {
        ASSERT_EQ(device_->m_pSleepObserver, &device_->m_HCMonitor);
        ASSERT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
        RunMs(50);
        ASSERT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
        for (int i = 0; i < 500 && device_->m_HCMonitor.Running(); ++i) RunMs(1);
    }
    // The monitor's lines after "HCMonitor: ".
    static std::vector<std::string> Lines(const TestTraceLines& trace) {
        std::vector<std::string> out;
        for (const std::string& l : trace.Lines()) {
            const size_t at = l.find("HCMonitor: ");
            if (at == std::string::npos) continue;
            std::string text = l.substr(at + 11);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            out.push_back(text);
        }
        return out;
    }

    BasicUsbDevice* device_ = nullptr;
};

// One read per millisecond: running, then the controller's global suspend
// (10 frames with Run/Stop still set, then stopped for the rest of the 50 ms
// asleep), the forced resume (20 frames), the resume ended (10 frames) and
// running again. The count before the first change is the device's own
// power path (its waits move the clock while the monitor already runs).
TEST_F(HCMonitorTest, TracesTheControllerThroughSleepUntilBackAtWork) {
    Start(1, 1, kIoBase);
    TestTraceLines trace;
    SleepAndWake();
    EXPECT_FALSE(device_->m_HCMonitor.Running());
    std::vector<std::string> lines = Lines(trace);
    ASSERT_EQ(lines.size(), 8u) << testing::PrintToString(lines);
    const std::string first = lines[2];
    const size_t space = first.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_GT(std::stol(first.substr(0, space)), 0);
    EXPECT_EQ(first.substr(space), " wSR - Hpsrei");
    lines[2] = "N wSR - Hpsrei";
    EXPECT_EQ(lines, (std::vector<std::string>{"SuspendThread started...", "0 wsR - hpsrei",
                                               "N wSR - Hpsrei", "9 wSr - Hpsrei",
                                               "39 WSr - HpsRei", "19 wsr - Hpsrei",
                                               "9 wsR - hpsrei", "SuspendThread finished..."}));
}

TEST_F(HCMonitorTest, NeedsAllThreeOptions) {
    struct Case {
        ULONG monitor, suspend, ioBase;
    };
    for (const Case& c : {Case{1, 0, kIoBase}, Case{0, 1, kIoBase}, Case{1, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.monitor << c.suspend << c.ioBase);
        SetOption(0, u"Debug.HCMon", c.monitor);
        SetOption(0, u"Debug.HCMon.Suspend", c.suspend);
        SetOption(0, u"Debug.HCIO", c.ioBase);
        if (device_ == nullptr) {
            Start(c.monitor, c.suspend, c.ioBase);
        } else {
            device_->m_HCMonitor.ReadOptions(device_->m_ClassKey);
        }
        TestTraceLines trace;
        SleepAndWake();
        EXPECT_EQ(Lines(trace), std::vector<std::string>{});
    }
}

}  // namespace
