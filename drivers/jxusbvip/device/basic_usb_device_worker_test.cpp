// The worker's rounds as the diagnostics see them: its registration with the
// monitor device, the check request that tells a running worker from a
// restart, the captured interrupt reports; its option reads beside the
// requests'; and a suspend and resume of the running card.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "platform/kernel/device.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace {

constexpr NTSTATUS kFailed = static_cast<NTSTATUS>(0xC0000001);

class DeviceWorkerTest : public UsbDriverWorld {
  protected:
    void Start(bool diagnostics = false) {
        SetOption(0, u"Alt", 1);
        if (diagnostics) SetOption(0, u"Debug.Diagnostics", 1);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        adapter_ = &NewAdapter();
        port_ = Plug(adapter_);
        device_ = Device(0);
        ASSERT_NE(device_, nullptr);
        ASSERT_TRUE(RunUntil([] { return Dword(0, u"Master0") == 1; }, 20000));
    }
    // A diagnostic request of the adapter with data bytes of room; its status
    // and the data.
    NTSTATUS Request(ULONG code, std::vector<UCHAR>& data, ULONG p1 = 0, ULONG p2 = 0,
                     ULONG p3 = 0) {
        std::vector<UCHAR> buffer(32 + data.size(), 0);
        mirel::protocol::IoctlHeaderEncode(
            mirel::protocol::IoctlHeaderForSend(code, static_cast<uint32_t>(data.size()), p1, p2,
                                                p3, 0),
            buffer.data());
        const VoipRequester who{reinterpret_cast<PVOID>(0x1000), UserMode};
        const NTSTATUS s = device_->Control(buffer.data(), static_cast<ULONG>(buffer.size()), who);
        const ULONG length = mirel::le::Get32(buffer.data() + 4);
        data.assign(buffer.begin() + 32,
                    buffer.begin() + 32 + std::min<size_t>(length, data.size()));
        return s;
    }
    NTSTATUS Check() {
        std::vector<UCHAR> none;
        return Request(CTL_CHECK_DEVICE, none);
    }
    static bool MonitorExists() {
        return mirel::kernel::FindDevice(u"\\Device\\BrennoUsbMon0") != nullptr;
    }

    mirel::sim::SimAdapter* adapter_ = nullptr;
    BasicUsbDevice* device_ = nullptr;
    int port_ = 0;
};

TEST_F(DeviceWorkerTest, WorkerRegistersWithTheMonitorAndTheCheckSeesItsRestarts) {
    Start();
    EXPECT_TRUE(MonitorExists());
    EXPECT_EQ(Check(), STATUS_SUCCESS);
    // A reconfiguration and the transfer restart it asks for: the next check
    // fails once.
    TestTraceLines trace;
    SetOption(0, u"Alt", 3);
    SetOption(0, u"ApplyNow", 1);
    ASSERT_TRUE(RunUntil([&] { return trace.Has("Restarting the transfer..."); }, 20000));
    EXPECT_EQ(Check(), kFailed);
    EXPECT_EQ(Check(), STATUS_SUCCESS);
    // A stop ends the worker: the check fails while it is away.
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(port_);
    ASSERT_EQ(mirel::kernel::PnpStopDevice(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Check(), kFailed);
    ASSERT_EQ(mirel::kernel::PnpStartDevice(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(RunUntil([&] { return Check() == STATUS_SUCCESS; }, 20000));
    // The adapter goes: its worker leaves the monitor, which goes with it.
    bus_->Unplug(port_);
    mirel::kernel::PnpWaitIdle();
    EXPECT_FALSE(MonitorExists());
}

TEST_F(DeviceWorkerTest, EveryInterruptReportIsCaptured) {
    Start(true);
    std::vector<UCHAR> none;
    ASSERT_EQ(Request(CTL_SET_EVENT_MASKS, none, 1, 0x02F0), STATUS_SUCCESS);
    RunMs(300);
    std::vector<UCHAR> events(600);
    ASSERT_EQ(Request(CTL_READ_EVENTS, events), STATUS_SUCCESS);
    EXPECT_GE(events.size(), 3u * 20) << "three bytes of each report";
    EXPECT_EQ(events.size() % 3, 0u);
}

// The worker reads its options every round while a program sends guarded
// requests, each of which reads "Debug.Diagnostics" (1): each value reaches
// only the variable that asked for it. Every request is taken (an unknown
// parameter, failed rather than denied), and the worker never finds a clock
// calibration asked for ("Calibration" is not in the key).
TEST_F(DeviceWorkerTest, OptionsReadByTheWorkerAndByRequestsAtOnceKeepTheirValues) {
    Start(true);
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::atomic<int> denied{0};
    std::thread program([&] {
        while (!stop) {
            std::vector<UCHAR> none;
            ++(Request(CTL_SET_PARAMETER, none) == STATUS_ACCESS_DENIED ? denied : taken);
        }
    });
    constexpr int kRounds = 100;
    const ULONG ticks = device_->m_WorkerTicks;
    for (int round = 0; round < kRounds && Dword(0, u"Calibration") == 0xDEADBEEF; ++round)
        RunMs(500);
    stop = true;
    program.join();
    EXPECT_GE(device_->m_WorkerTicks, ticks + kRounds / 2);
    EXPECT_GT(taken, 0);
    EXPECT_EQ(denied, 0);
    EXPECT_EQ(Dword(0, u"Calibration"), 0xDEADBEEFu) << "a calibration nobody asked for";
}

TEST_F(DeviceWorkerTest, SuspendStopsTheCardAndTheWorkerAndResumeBringsBothBack) {
    Start();
    TestTraceLines trace;
    EXPECT_EQ(device_->Suspend(), 1u);
    EXPECT_FALSE(device_->WorkerRunning());
    EXPECT_EQ(device_->m_bVoipCardOpen, 0u);
    const uint64_t ticks = device_->m_Ticks.Ticks();
    RunMs(500);
    EXPECT_EQ(device_->m_Ticks.Ticks(), ticks);
    EXPECT_EQ(adapter_->Register(mirel::sim::reg::kGpioOut), 0u);
    EXPECT_FALSE(MonitorExists()) << "the card closed: the worker left the monitor";

    EXPECT_EQ(device_->Resume(), 1u);
    EXPECT_TRUE(device_->WorkerRunning());
    EXPECT_EQ(device_->m_bVoipCardOpen, 1u);
    EXPECT_TRUE(RunUntil([&] { return device_->m_Ticks.Ticks() >= ticks + 50; }, 20000));
    EXPECT_EQ(adapter_->Register(mirel::sim::reg::kGpioOut) & 0xC8, 0xC8);
    EXPECT_EQ(Check(), STATUS_SUCCESS);
    EXPECT_TRUE(MonitorExists());
    const std::vector<std::string> order = {
        "Modem is active on entering to suspend mode...", "Uninitialize on power transition",
        "OnSuspend() finished", "Reinitialize on power transition", "Starting Main Thread..."};
    const std::vector<std::string> lines = trace.Lines();
    size_t at = 0;
    for (const std::string& line : order) {
        while (at < lines.size() && lines[at].find(line) == std::string::npos) ++at;
        EXPECT_LT(at, lines.size()) << line;
    }
}

}  // namespace
