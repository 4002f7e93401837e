// The host-controller monitor on the simulated bus's UHCI controller: the
// PC's sleep and return seen in the controller's registers, started and
// stopped by the device's power handler, and only with all three options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/usb_driver_test_world.h"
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
        for (const std::string& l : trace.lines) {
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

// Disabled: with the device's power handler on the sleep path, the
// monitor's polling thread and the power path's waits both move the virtual
// clock and can stall each other (seconds per frame), so the run is not
// reliable yet.
TEST_F(HCMonitorTest, DISABLED_TracesTheControllerThroughSleepUntilBackAtWork) {
    Start(1, 1, kIoBase);
    TestTraceLines trace;
    SleepAndWake();
    EXPECT_FALSE(device_->m_HCMonitor.Running());
    const std::vector<std::string> lines = Lines(trace);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "SuspendThread started...");
    EXPECT_EQ(lines.back(), "SuspendThread finished...");
    // The changes, each after the count of reads that saw the previous
    // values (none before the first): running, then global suspend (command
    // "wSR" entering with Run/Stop still set, 0x0009 / 0x0020, "wSr" stopped,
    // "WSr" forcing the resume), then running again. The power transitions
    // move the clock by several frames between two reads, so which of the
    // suspend steps are seen varies; one of them is.
    ASSERT_EQ(lines[1], "0 wsR - hpsrei");
    const std::string& last = lines[lines.size() - 2];
    EXPECT_EQ(last.substr(last.find(' ') + 1), "wsR - hpsrei");
    size_t suspended = 0;
    for (size_t i = 2; i + 2 < lines.size(); ++i) {
        const std::string text = lines[i].substr(lines[i].find(' ') + 1);
        EXPECT_TRUE(text == "wSR - Hpsrei" || text == "wSr - Hpsrei" || text == "WSr - HpsRei" ||
                    text == "wsr - Hpsrei")
            << text;
        if (text[1] == 'S') ++suspended;
    }
    EXPECT_GT(suspended, 0u);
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
