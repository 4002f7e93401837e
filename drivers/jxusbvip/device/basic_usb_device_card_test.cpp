// The whole device on the simulated adapter: the start opens the card and
// the state machine ticks on the channel's blocks; the worker applies its
// options, calibrates and restarts the transfer; stop, restart and surprise
// removal mid-call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/device.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pnp.h"
#include "protocol/imm_codes.h"

namespace {

// The tests load the driver, plug a simulated adapter and check the device from several sides: its
// members, its trace lines and the options it reads and writes back.
class DeviceCardTest : public UsbDriverWorld {
  protected:
    // Looks the device up by name on each call, so it gives null once the device object is gone or
    // when the object is of another class. The removal test relies on that and keeps no pointer
    // across the unplug.
    static BasicUsbDevice* Device() {
        PDEVICE_OBJECT d = mirel::kernel::FindDevice(u"\\Device\\BrennoUsb0");
        return d != nullptr ? dynamic_cast<BasicUsbDevice*>(KPnpDevice::Of(d)) : nullptr;
    }
    // Whether the lines appear in trace in this order.
    static void ExpectInOrder(const TestTraceLines& trace, const std::vector<std::string>& lines) {
        const std::vector<std::string> printed = trace.Lines();
        // The cursor only moves forward and stays on the line it matched, so two neighbouring
        // entries can be met by one printed line. Once an entry is missing, the cursor is at the
        // end and the later entries fail too; the first failure is the one to read.
        size_t at = 0;
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            while (at < printed.size() && printed[at].find(line) == std::string::npos) ++at;
            EXPECT_LT(at, printed.size()) << "missing or out of order";
        }
    }
};

TEST_F(DeviceCardTest, StartOpensTheCardAndTheStateMachineTicksOnEveryBlock) {
    // Settings are loaded during the start, so this one has to be in place before the adapter is
    // plugged.
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    mirel::sim::SimAdapter& adapter = NewAdapter();
    TestTraceLines trace;
    const std::string pcap = ::testing::TempDir() + "open.pcap";
    // The capture begins before the plug, so it takes in the chip's set-up writes, and is stopped
    // before tshark reads the file.
    ASSERT_TRUE(bus_->StartCapture(pcap));
    Plug(&adapter);
    RunMs(200);
    bus_->StopCapture();
    BasicUsbDevice* device = Device();
    ASSERT_NE(device, nullptr);
    ExpectInOrder(trace,
                  {"UsbDriver: OnStartDevice...", "UsbDriver: Load settings from registry...",
                   "UsbDriver: Registry setting initialized...",
                   "UsbDriver: OnStartDevice finished(ConfigStatus 0x0).",
                   "UsbDriver: BasicUsbDevice::VoipCardOpen()",
                   "UsbDriver: Starting with 2 blocks of 20 packets",
                   "IsoModem: Setup(Good): Rate 9600, 20 packets, nInputPacket = 64, "
                   "nOutputBufferSize = 384",
                   "IsoModem: Limits set as 32/58",
                   "IsoModem: Input is set as 8 URBs * 6 Packets, without parsing on the fly",
                   "IsoModem: Enable finished"});
    ExpectInOrder(trace, {"UsbDriver: Enable monitoring...", "UsbDriver: Starting Main Thread..."});
    EXPECT_TRUE(RunUntil([] { return Dword(0, u"Master0") == 1; }, 20000));
    EXPECT_EQ(device->m_bVoipCardOpen, 1u);
    EXPECT_EQ(device->Enabled, 1u);
    EXPECT_EQ(device->RingEn, 1u);

    // The open state, the codec's period and the ring-sense report, in this
    // order, after the chip's set-up.
    std::FILE* p = popen(("tshark -r " + pcap +
                          " -Y \"usb.urb_type == 'S' && usb.transfer_type == 2 && "
                          "usb.bmRequestType == 0x40\" -T fields -E separator=, "
                          "-e usb.setup.bRequest -e usb.setup.wValue 2>&1")
                             .c_str(),
                         "r");
    // popen succeeds even when tshark cannot be run, because only the shell has to start. In that
    // case the error text arrives as ordinary output, no line parses, and the index checks below
    // fail.
    ASSERT_NE(p, nullptr);
    std::vector<std::string> writes;
    char line[128];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        unsigned reg = 0, value = 0;
        // Keeps only lines that have both a register and a value: "10,0x00c8" becomes "W10=C8".
        // Leading zeros drop out, so the names searched for below are in short upper-case hex.
        if (std::sscanf(line, "%u,0x%x", &reg, &value) == 2) {
            char text[32];
            std::snprintf(text, sizeof text, "W%u=%X", reg, value);
            writes.emplace_back(text);
        }
    }
    pclose(p);
    auto at = [&writes](const char* w) {
        return std::find(writes.begin(), writes.end(), w) - writes.begin();
    };
    const auto open = at("W10=C8");
    const auto period = at("W4=5F");
    const auto ring = at("W12=2");
    EXPECT_LT(open, period);
    EXPECT_LT(open, ring);
    // A missing write has the index writes.size(), which would pass as later than open above, so
    // both are checked to be really present. A missing open already fails there.
    EXPECT_LT(period, static_cast<long>(writes.size()));
    EXPECT_LT(ring, static_cast<long>(writes.size()));

    // One state-machine tick per 96-sample block: 100 a second.
    const uint64_t before = device->m_Ticks.Ticks();
    RunMs(2000);
    const uint64_t ticks = device->m_Ticks.Ticks() - before;
    // 2000 ms at one tick per 10 ms (96 samples at 9600 Hz) is 200 ticks; one either way allows
    // for where the window falls within a block.
    EXPECT_GE(ticks, 199u);
    EXPECT_LE(ticks, 201u);
    EXPECT_EQ(device->m_Ticks.Overlaps(), 0u);
    EXPECT_EQ(adapter.GetCounters().underruns, 0u);
}

TEST_F(DeviceCardTest, CardCloseNotifiesEveryClientAndPutsThePinsToRest) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    mirel::sim::SimAdapter& adapter = NewAdapter();
    Plug(&adapter);
    RunMs(100);
    BasicUsbDevice* device = Device();
    ASSERT_NE(device, nullptr);
    const VoipRequester who{reinterpret_cast<PVOID>(0x1000), KernelMode};
    HANDLE events[2] = {};
    for (ULONG id : {1u, 2u}) {
        ASSERT_EQ(
            ZwCreateEvent(&events[id - 1], EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE),
            STATUS_SUCCESS);
        ASSERT_EQ(device->m_IoHandler.RegisterIoClient(id, events[id - 1], who), STATUS_SUCCESS);
    }
    TestTraceLines trace;
    EXPECT_TRUE(device->VoipCardClose());
    RunMs(20);
    for (ULONG id : {1u, 2u}) {
        SCOPED_TRACE(id);
        bool closed = false;
        // Other messages may be queued ahead of the notification, so the loop reads until it finds
        // it or the queue gives length 0. The limit of 64 keeps a queue that never empties from
        // hanging the test.
        for (int i = 0; i < 64 && !closed; ++i) {
            IMM msg{};
            ULONG length = 0;
            ASSERT_EQ(device->m_IoHandler.QueryDriverData(&msg, &length, id, who), 0);
            if (length == 0) break;
            closed = msg.Type == 1 && msg.Message == NOTIFY_CLOSE_DEVICE;
        }
        EXPECT_TRUE(closed);
    }
    // Unregistering comes before ZwClose so that no client is still registered with an event
    // handle that has been closed.
    for (ULONG id : {1u, 2u}) device->m_IoHandler.UnregisterIoClient(id, who);
    for (HANDLE h : events) ZwClose(h);
    ExpectInOrder(trace, {"VoipCardClose>>> m_bSurpriseRemoval = 0",
                          "VoipCardClose. Power the codec down...", "VoipCardClose<<<"});
    EXPECT_EQ(adapter.Register(mirel::sim::reg::kGpioOut), 0u);
    EXPECT_EQ(device->m_bVoipCardOpen, 0u);
    EXPECT_EQ(device->Enabled, 0u);
    EXPECT_FALSE(device->IsoModem->IsEnabled());
    // After the close the count must stand still: a channel still running would add about ten
    // ticks in 100 ms.
    const uint64_t ticks = device->m_Ticks.Ticks();
    RunMs(100);
    EXPECT_EQ(device->m_Ticks.Ticks(), ticks);
    // The worker opens it again on request.
    SetOption(0, u"Debug.StartTransfer", 1);
    // Written after the option it applies, so the worker cannot take the request before the option
    // is there.
    SetOption(0, u"ApplyNow", 1);
    // The option going back to 0 shows only that the worker took the request, not that the card
    // opened.
    EXPECT_TRUE(RunUntil([] { return Dword(0, u"Debug.StartTransfer") == 0; }, 20000));
    RunMs(1100);
    EXPECT_EQ(device->m_bVoipCardOpen, 0u) << "the modem card is disabled: the request waits";
    // Enabling the card is enough: the waiting request is carried out without being written again.
    device->Enabled = 1;
    EXPECT_TRUE(RunUntil([&] { return device->m_Ticks.Ticks() > ticks + 10; }, 20000));
    EXPECT_EQ(device->m_bVoipCardOpen, 1u);
}

TEST_F(DeviceCardTest, SurpriseRemovalMidCallEndsEverythingWithoutTouchingTheAdapter) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    mirel::sim::SimAdapter& adapter = NewAdapter();
    const int port = Plug(&adapter);
    RunMs(1000);
    ASSERT_NE(Device(), nullptr);
    EXPECT_EQ(Dword(0, u"Master0"), 1u);
    std::vector<std::string> refused;
    bus_->SetLog([&refused](const std::string& line) { refused.push_back(line); });
    TestTraceLines trace;
    bus_->Unplug(port);
    // Waits for the removal to finish before the counter is read, so URBs that complete during the
    // removal fall into the baseline and only later ones would fail the test.
    mirel::kernel::PnpWaitIdle();
    const uint64_t completed = bus_->GetCounters().urbsCompleted;
    RunMs(1000);
    // The callback refers to the local vector, so it is taken off the bus before the vector goes
    // out of scope.
    bus_->SetLog({});
    EXPECT_EQ(bus_->GetCounters().urbsCompleted, completed) << "no URB after the removal";
    // The signature line is expected twice: once from the surprise removal and once from the final
    // remove, with the worker's end between them.
    ExpectInOrder(trace, {"UsbDriver: OnSurpriseRemoval()", "UsbDriver: Cleared master signature.",
                          "VoipCardClose>>> m_bSurpriseRemoval = 1", "Main Thread finished.",
                          "UsbDriver: OnRemoveDevice().", "UsbDriver: Cleared master signature."});
    EXPECT_EQ(Dword(0, u"Master0"), 0u);
    EXPECT_EQ(Device(), nullptr);
    EXPECT_EQ(SDCountUnfreedBlocks(), 0u);
}

TEST_F(DeviceCardTest, StopAndRestartKeepOneWorker) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    mirel::sim::SimAdapter& adapter = NewAdapter();
    const int port = Plug(&adapter);
    RunMs(600);
    BasicUsbDevice* device = Device();
    ASSERT_NE(device, nullptr);
    // The stop and start go to the port's physical device object without an unplug, so the same
    // BasicUsbDevice stays in use and the device pointer remains valid.
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(port);
    TestTraceLines trace;
    ASSERT_EQ(mirel::kernel::PnpStopDevice(pdo), STATUS_SUCCESS);
    EXPECT_FALSE(device->WorkerRunning());
    EXPECT_EQ(Dword(0, u"Master0"), 0u);
    EXPECT_EQ(device->m_bVoipCardOpen, 1u) << "the card stays open across a stop";
    ASSERT_EQ(mirel::kernel::PnpStartDevice(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(device->WorkerRunning());
    EXPECT_TRUE(RunUntil([] { return Dword(0, u"Master0") == 1; }, 20000));
    ExpectInOrder(trace, {"OnStopDevice().", "Cleared master signature.", "Main Thread finished.",
                          "StopDeviceFinally", "OnStopDevice() finished.", "OnStartDevice...",
                          "Starting Main Thread..."});
    // The trace began after the first start, so the count covers the restart alone.
    EXPECT_EQ(trace.Count("Starting Main Thread..."), 1u);
    EXPECT_FALSE(trace.Has("System thread already active..."));
    // The card opened again: ticks go on.
    const uint64_t ticks = device->m_Ticks.Ticks();
    // 45 ticks are about 450 ms of blocks, so a single late block cannot pass for a running
    // channel.
    EXPECT_TRUE(RunUntil([&] { return device->m_Ticks.Ticks() >= ticks + 45; }, 20000));
}

TEST_F(DeviceCardTest, ApplyNowWithAnotherAlternateSettingReconfiguresWithBothChannels) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    mirel::sim::SimAdapter& adapter = NewAdapter();
    Plug(&adapter);
    RunMs(600);
    BasicUsbDevice* device = Device();
    ASSERT_NE(device, nullptr);
    TestTraceLines trace;
    SetOption(0, u"Alt", 3);
    SetOption(0, u"ApplyNow", 1);
    EXPECT_TRUE(RunUntil([&] { return trace.Has("IsoVoice: Initialization pipeOut(H"); }, 20000));
    EXPECT_EQ(Dword(0, u"ApplyNow"), 0u);
    EXPECT_EQ(device->nAlternateSetting, 3u);
    EXPECT_EQ(device->m_Pipes.Count(), 5u);
    ExpectInOrder(trace,
                  {"Registry setting has been changed...", "Alternate settings - 3",
                   "Device unconfigured.", "IsoBidi initialization, nAlternateSetting - 3",
                   "IsoModem: Initialization pipeOut(H", "IsoVoice: Initialization pipeOut(H"});
    // The call goes on after the reconfiguration.
    EXPECT_TRUE(RunUntil([&] { return trace.Has("Restart echo canceller!!!"); }, 20000));
    const uint64_t ticks = device->m_Ticks.Ticks();
    RunMs(1000);
    // One second gives about 100 ticks; five are left as slack.
    EXPECT_GE(device->m_Ticks.Ticks(), ticks + 95);
    if (HasFailure())
        for (const std::string& l : trace.Lines()) std::printf("| %s\n", l.c_str());
}

TEST_F(DeviceCardTest, CalibrationInTheWorkerFindsTheAdaptersClockAndTheCallGoesOn) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    mirel::sim::SimAdapter& adapter = NewAdapter();
    adapter.SetPpm(-31);
    Plug(&adapter);
    RunMs(600);
    BasicUsbDevice* device = Device();
    ASSERT_NE(device, nullptr);
    TestTraceLines trace;
    SetOption(0, u"Calibration", 1);
    // The worker reads it within a tick and writes 4 while it measures; the
    // measurement moves the clock itself, so the test leaves it alone. A
    // measurement may also have ended (7) before the test looks again.
    EXPECT_TRUE(RunUntil([] { return Dword(0, u"Calibration") != 1; }, 20000));
    EXPECT_TRUE(mirel::testing::WaitUntil("the calibration's end",
                                          [] { return Dword(0, u"Calibration") != 4; }));
    EXPECT_EQ(Dword(0, u"Calibration"), 7u);
    // The option is read as unsigned, so a negative clock error needs the cast: 0xFFFFFFE1 is -31.
    // The check accepts -33 to -29.
    const LONG clock = static_cast<LONG>(Dword(0, u"MasterClock"));
    EXPECT_NEAR(clock, -31, 2);
    EXPECT_EQ(device->IsoModem->CalibrationDirection(), 1);
    // The worker restarts the transfer and then the echo canceller.
    EXPECT_TRUE(RunUntil([&] { return trace.Has("Restart echo canceller!!!"); }, 20000));
    EXPECT_TRUE(trace.Has("Restarting the transfer..."));
    const uint64_t ticks = device->m_Ticks.Ticks();
    RunMs(1000);
    EXPECT_GE(device->m_Ticks.Ticks(), ticks + 95);
    if (HasFailure())
        for (const std::string& l : trace.Lines())
            if (l.find("ISO") == std::string::npos) std::printf("| %s\n", l.c_str());
}

}  // namespace
