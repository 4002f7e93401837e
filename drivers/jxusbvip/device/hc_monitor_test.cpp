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

TEST_F(HCMonitorTest, TracesTheControllerThroughSleepUntilBackAtWork) {
    Start(1, 1, kIoBase);
    TestTraceLines trace;
    SleepAndWake();
    EXPECT_FALSE(device_->m_HCMonitor.Running());
    const std::vector<std::string> lines = Lines(trace);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines.front(), "SuspendThread started...");
    EXPECT_EQ(lines.back(), "SuspendThread finished...");
    // The changes, each after the count of reads that saw the previous
    // values (none before the first). The monitor polls freely, so a step of a few frames may pass
    // between two reads; these last long enough to be seen, in this order:
    // running, entering global suspend (0x0009 / 0x0020), suspended, forced
    // resume, running again.
    const std::vector<std::string> expected = {"0 wsR - hpsrei", "wSR - Hpsrei", "wSr - Hpsrei",
                                               "WSr - HpsRei", "wsR - hpsrei"};
    size_t at = 1;
    for (const std::string& text : expected) {
        SCOPED_TRACE(text);
        while (at + 1 < lines.size() && lines[at].find(text) == std::string::npos) ++at;
        ASSERT_LT(at + 1, lines.size()) << "missing or out of order";
        ++at;
    }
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
