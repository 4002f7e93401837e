// The adapter device and the power manager: capabilities by PowerScheme,
// sleep queries the options refuse, the card suspended at S3 and resumed at
// S0 with its ticks going on, and the one wait-wake request.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/device_request_sender.h"
#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "drivers/jxusbvip/device/usb_driver.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irp.h"
#include "sim/adapter/adapter_registers.h"

namespace {

// Sends IRP_MN_QUERY_CAPABILITIES to the top of device's stack.
NTSTATUS QueryCapabilities(PDEVICE_OBJECT device, DEVICE_CAPABILITIES* caps) {
    *caps = DEVICE_CAPABILITIES{};
    caps->Size = sizeof(DEVICE_CAPABILITIES);
    caps->Version = 1;
    // All ones stands for a value nobody has filled in. The scheme test relies on it to see
    // whether the bus was asked.
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // Sent to the top so that the request passes every driver attached above the device, as one
    // from Plug and Play does.
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A Plug and Play request starts with this status, so a stack in which no driver answers
    // returns it unchanged.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    s->Parameters.Others.Argument1 = caps;
    // The event and the status block live on this stack frame, so the function must not return
    // before the request has ended.
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

// The device states of working to shutdown.
std::array<int, 6> States(const DEVICE_CAPABILITIES& caps) {
    // PowerSystemWorking is 1 and goes to index 0; shutdown (6) fills the last of the six entries.
    std::array<int, 6> out{};
    for (int s = PowerSystemWorking; s <= PowerSystemShutdown; ++s)
        out[s - 1] = caps.DeviceState[s];
    return out;
}

// Writes the notices into one string so that a test can check their order too. The number is the
// raw state: S3 appears as sleep4.
struct SleepRecorder : SystemSleepObserver {
    void OnSystemSleep(ULONG state) override { events += "sleep" + std::to_string(state) + " "; }
    void OnSystemWorking() override { events += "working "; }
    std::string events;
};

// Plugs in one simulated adapter for each test, with the options given to Start, and drives it
// through the simulated Plug and Play and power manager.
class DevicePowerTest : public UsbDriverWorld {
  protected:
    void Start(std::initializer_list<std::pair<const char16_t*, ULONG>> options = {}) {
        // Written before the adapter is plugged in, so that the option is there when the device
        // starts.
        SetOption(0, u"Alt", 1);
        device_ = LoadAndPlug(options, &adapter_);
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override {
        // A test may end in sleep or shutdown; the system is brought back to working before the
        // base class takes the world down.
        if (mirel::kernel::PnpSystemPower() != PowerSystemWorking)
            mirel::kernel::PnpSetSystemPower(PowerSystemWorking);
        UsbDriverWorld::TearDown();
    }
    static void RunMs(int64_t ms) {
        // Goes forward in steps of one millisecond rather than one jump, so that the simulation
        // advances gradually.
        for (int64_t i = 0; i < ms; ++i) mirel::clock::Advance(1'000'000);
    }

    mirel::sim::SimAdapter* adapter_ = nullptr;
    BasicUsbDevice* device_ = nullptr;
};

// Plain int copies, to fit the int arrays that States returns.
constexpr int D0 = PowerDeviceD0, D1 = PowerDeviceD1, D2 = PowerDeviceD2, D3 = PowerDeviceD3;

TEST_F(DevicePowerTest, CapabilitiesFollowThePowerScheme) {
    Start({{u"Options.SurpriseRemovalOK", 1}});
    const ULONG port = 1;  // what the bus fills in as the address
    // Scheme 0 shows the bus's own answer, D3 for every sleep state, which scheme 6 has to raise
    // to D2 in S1 to S3. Scheme 2 expects the warning because QueryCapabilities hands in a zeroed
    // structure and that scheme fills nothing for the working state.
    struct Case {
        ULONG scheme;
        std::array<int, 6> states;
        int deviceWake;
        bool fromBelow;  // the bus was asked
        const char* line;
    } cases[] = {
        {0, {D0, D3, D3, D3, D3, D3}, D3, true, "Call down to fill DEVICE_CAPABILITIES"},
        {5, {D0, D2, D2, D2, D3, D3}, D3, false, "Fill DEVICE_CAPABILITIES"},
        {1, {D0, D0, D0, D0, D0, D0}, D0, false, nullptr},
        {2, {D0, D1, D1, D1, D1, D1}, D1, false, "Warning: D0 is not specified for S0."},
        {6, {D0, D2, D2, D2, D3, D3}, D3, true, "Fill DEVICE_CAPABILITIES and go up"},
    };
    // The line about calling down is traced at level 1, so both levels are raised before the cases
    // run.
    g_DriverChannel.m_Level = 1;
    device_->m_Trace.m_Level = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        // New for each case, so that a line from one scheme cannot satisfy the check of the next.
        TestTraceLines trace;
        device_->PowerScheme = c.scheme;
        DEVICE_CAPABILITIES caps;
        ASSERT_EQ(QueryCapabilities(device_->PhysicalDeviceObject(), &caps), STATUS_SUCCESS);
        EXPECT_EQ(States(caps), c.states);
        EXPECT_EQ(static_cast<int>(caps.DeviceWake), c.deviceWake);
        EXPECT_EQ(caps.SystemWake, PowerSystemHibernate);
        EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
        // Schemes answered by the device alone leave the all-ones address; the others bring back
        // the port number from the bus.
        EXPECT_EQ(caps.Address, c.fromBelow ? port : 0xFFFFFFFF);
        if (c.line != nullptr) {
            EXPECT_TRUE(trace.Has(c.line)) << c.line;
        }
        EXPECT_TRUE(trace.Has("OnQueryCapabilities returns 0"));
        // The saved copy must equal the answer, since later power requests go by it.
        EXPECT_EQ(States(device_->m_SavedCapabilities), c.states);
    }
}

TEST_F(DevicePowerTest, TheChildTakesTheSleepStatesTheAdapterReported) {
    Start({{u"PowerScheme", 1}});
    // Plug and Play asked the started adapter for its capabilities.
    EXPECT_EQ(States(device_->m_SavedCapabilities), (std::array<int, 6>{D0, D0, D0, D0, D0, D0}));
    PDEVICE_OBJECT child = mirel::kernel::FindDevice(u"\\Device\\BrennoVoIP0");
    ASSERT_NE(child, nullptr);
    DEVICE_CAPABILITIES caps;
    ASSERT_EQ(QueryCapabilities(child, &caps), STATUS_SUCCESS);
    // The adapter's D0 in sleep stays the child's.
    EXPECT_EQ(States(caps), (std::array<int, 6>{D0, D0, D0, D0, D0, D0}));

    // Another answer of the adapter, another of the child: its sleep states
    // mapped from the adapter's (S1 D1, S2 and S3 D3).
    device_->PowerScheme = 5;
    // The adapter is asked first, so that its saved states are those of scheme 5 by the time the
    // child answers.
    ASSERT_EQ(QueryCapabilities(device_->PhysicalDeviceObject(), &caps), STATUS_SUCCESS);
    ASSERT_EQ(QueryCapabilities(child, &caps), STATUS_SUCCESS);
    EXPECT_EQ(States(caps), (std::array<int, 6>{D0, D1, D3, D3, D3, D3}));
}

TEST_F(DevicePowerTest, SleepQueriesTheOptionsRefuse) {
    Start();
    // kMe sets both g_bWin98 and g_bWinMe, kNt neither of them.
    enum System { kNt, k98, kMe };
    struct Case {
        ULONG reject;
        ULONG scheme;
        bool cardOpen;
        SYSTEM_POWER_STATE state;
        bool refused;
        System system = kNt;
        bool calibrating = false;
    } cases[] = {
        {0x0010, 0, true, PowerSystemSleeping3, true},    // while the card is open
        {0x0010, 0, false, PowerSystemSleeping3, false},  // not while it is closed
        {0x0010, 0, true, PowerSystemSleeping1, false},
        {0x2000, 0, false, PowerSystemSleeping1, true},  // always
        {0x0002, 0, false, PowerSystemHibernate, true},
        {0x0001, 0, true, PowerSystemHibernate, true},
        {0x0000, 0, true, PowerSystemSleeping3, false},
        {0x0000, 3, false, PowerSystemSleeping2, true},  // scheme 3 sleeps never
        // Windows 98 refuses while the modem-side card is enabled; ME does not.
        {0x0000, 0, true, PowerSystemSleeping3, true, k98},
        {0x0000, 0, true, PowerSystemSleeping3, false, kMe},
        {0x0000, 0, true, PowerSystemSleeping3, true, kNt, true},  // calibrating
    };
    // Kept so that the calibration bit can be added for one case and the other flags stay as the
    // modem had them.
    const ULONG flags = device_->IsoModem->Flags();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.reject << " scheme " << c.scheme << " open " << c.cardOpen
                     << " S" << c.state - 1 << " system " << c.system);
        device_->OptionsRejectPowerQuery = c.reject;
        device_->PowerScheme = c.scheme;
        // Only the field is set and no card is opened or closed, which is enough for the query
        // code. It goes back to 1 after the loop.
        device_->m_bVoipCardOpen = c.cardOpen ? 1 : 0;
        g_bWin98 = c.system != kNt;
        g_bWinMe = c.system == kMe;
        device_->IsoModem->SetFlags(c.calibrating ? flags | 0x8000 : flags);
        // A query alone does not change the system state, so the cases do not depend on their
        // order.
        EXPECT_EQ(mirel::kernel::PnpQuerySystemPower(c.state),
                  c.refused ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    }
    g_bWin98 = g_bWinMe = FALSE;
    device_->IsoModem->SetFlags(flags);
    device_->m_bVoipCardOpen = 1;
}

TEST_F(DevicePowerTest, SleepSuspendsTheCardAndWorkingResumesItWithOneWaitWake) {
    Start({{u"PowerScheme", 5}});
    SleepRecorder sleep;
    device_->m_pSleepObserver = &sleep;
    // Gives the card time to open and start ticking before the counts are taken.
    RunMs(300);
    ASSERT_EQ(device_->m_bVoipCardOpen, 1u);
    uint64_t ticks = device_->m_Ticks.Ticks();
    RunMs(1000);
    // A tick comes about every 10 ms, so 1000 ms give about 100; one may fall outside the window.
    EXPECT_GE(device_->m_Ticks.Ticks(), ticks + 99);

    TestTraceLines trace;
    ASSERT_EQ(mirel::kernel::PnpQuerySystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(device_->suspended, 1u);
    EXPECT_EQ(device_->m_bVoipCardOpen, 0u);
    // D3 although scheme 5 reports D2 for S3: with wake on ring off, OnSystemSetPower does not use
    // the saved state.
    EXPECT_EQ(device_->m_PowerState, static_cast<ULONG>(PowerDeviceD3));
    EXPECT_TRUE(trace.Has("OnSuspend() finished"));
    EXPECT_TRUE(trace.Has("Disabling wake up"));  // wake on ring is off
    EXPECT_TRUE(trace.Has("BasicUsbDevice::OnDeviceSleep()"));
    EXPECT_EQ(device_->m_Bus.m_PowerState, PowerDeviceD3);
    EXPECT_EQ(device_->m_pWaitWakeIrp, nullptr);
    ticks = device_->m_Ticks.Ticks();
    RunMs(1000);
    // One tick is allowed for work already under way at the suspend; after that the count must
    // stand still.
    EXPECT_LE(device_->m_Ticks.Ticks(), ticks + 1);

    ASSERT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(device_->suspended, 0u);
    EXPECT_EQ(device_->m_bVoipCardOpen, 1u);
    EXPECT_EQ(device_->m_PowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_TRUE(trace.Has("Reinitialize on power transition"));
    EXPECT_TRUE(trace.Has("tWin2KPciMoDevice::OnDevicePowerUp()"));
    EXPECT_EQ(device_->m_Bus.m_PowerState, PowerDeviceD0);
    EXPECT_EQ(sleep.events, "sleep4 working ");
    // One wait-wake request, pending at the bus.
    EXPECT_NE(device_->m_pWaitWakeIrp, nullptr);
    EXPECT_EQ(trace.Count("Sending PoRequestPowerIrp..."), 1u);
    // A second call while the request is out must send nothing, so the count below stays at one.
    device_->ActivateWaitWake();
    EXPECT_TRUE(trace.Has("ActivateWaitWake - WakeUp IRP already here."));
    EXPECT_EQ(trace.Count("Sending PoRequestPowerIrp..."), 1u);

    // The call goes on: a tick per block, no underrun once streaming.
    RunMs(300);
    const uint32_t underruns = adapter_->GetCounters().underruns;
    ticks = device_->m_Ticks.Ticks();
    RunMs(2000);
    // 2000 ms at 10 ms a tick make 200, with two either way for the edges of the window.
    EXPECT_GE(device_->m_Ticks.Ticks(), ticks + 198);
    EXPECT_LE(device_->m_Ticks.Ticks(), ticks + 202);
    EXPECT_EQ(adapter_->GetCounters().underruns, underruns);

    // Shutdown cancels the request.
    ASSERT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemShutdown), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Has("ATTENTION: WaitWakeIrp is not cancelled yet!"));
    EXPECT_EQ(device_->m_pWaitWakeIrp, nullptr);
    // C0000120 is STATUS_CANCELLED, so the request ended by the cancel and not by a wake-up.
    EXPECT_TRUE(trace.Has("OnWakeUpComplete, status C0000120"));
    EXPECT_EQ(device_->suspended, 1u);
    // The recorder is a local of this test, and TearDown sets the system back to working, which
    // would call it after it is gone.
    device_->m_pSleepObserver = nullptr;
}

TEST_F(DevicePowerTest, StopAndReconfigurationEndTheWaitWakeOfAnOpenCard) {
    Start();
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(1);
    ASSERT_EQ(device_->m_bVoipCardOpen, 1u);
    // Armed by hand, since only a return to the working state does it in the power code and this
    // test never sleeps.
    device_->ActivateWaitWake();
    ASSERT_NE(device_->m_pWaitWakeIrp, nullptr);
    TestTraceLines trace;
    ASSERT_EQ(mirel::kernel::PnpStopDevice(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Has("is still active..."));
    EXPECT_EQ(device_->m_pWaitWakeIrp, nullptr);
    EXPECT_TRUE(trace.Has("OnWakeUpComplete, status C0000120"));
    EXPECT_EQ(device_->m_bVoipCardOpen, 1u);  // the card stays open across a stop

    ASSERT_EQ(mirel::kernel::PnpStartDevice(pdo), STATUS_SUCCESS);
    // Waits for the worker to run again after the start before a new request is armed.
    ASSERT_TRUE(RunUntil([&] { return device_->WorkerRunning(); }, 20000));
    device_->ActivateWaitWake();
    ASSERT_NE(device_->m_pWaitWakeIrp, nullptr);
    SetOption(0, u"Alt", 3);
    // Written after the new Alt value, so that the value is in place when the change is applied.
    SetOption(0, u"ApplyNow", 1);
    // Two, because the stop above already left one such line in the same trace.
    EXPECT_TRUE(RunUntil([&] { return trace.Count("is still active...") == 2; }, 20000));
    EXPECT_EQ(device_->m_pWaitWakeIrp, nullptr);
}

// The wait-wake request armed and cancelled from two threads at once (the
// modem client's open and close on request threads; the card's close, the
// power handler and the clean-up on Plug and Play and the worker): one
// request out at a time, each cancelled once and ended, none left behind.
TEST_F(DevicePowerTest, WaitWakeArmedAndCancelledFromTwoThreadsAtOnce) {
    Start();
    TestTraceLines trace;
    const auto armAndCancel = [this] {
        // The two threads take turns in no fixed order, so an arm may find the other's request
        // still out and a cancel may end a request the other thread sent.
        for (int i = 0; i < 500; ++i) {
            device_->ActivateWaitWake();
            device_->CancelWaitWake();
        }
    };
    std::thread other(armAndCancel);
    armAndCancel();
    other.join();
    device_->CancelWaitWake();
    EXPECT_EQ(device_->m_pWaitWakeIrp, nullptr);
    // Without this the comparison below would also pass with no request sent at all.
    EXPECT_GT(trace.Count("Sending PoRequestPowerIrp..."), 0u);
    // Each request sent must have run its completion callback exactly once; a lost or doubled
    // ending would make the counts differ.
    EXPECT_EQ(trace.Count("Sending PoRequestPowerIrp..."), trace.Count("OnWakeUpComplete, status"));
    EXPECT_FALSE(trace.Has("Suspicious IoStatus address in OnWakeUpComplete"));
    // A request can be armed again afterwards.
    device_->ActivateWaitWake();
    EXPECT_NE(device_->m_pWaitWakeIrp, nullptr);
}

// The line as the adapter's pins see it, ringing on demand.
struct RingingLine : mirel::sim::AdapterWorld {
    // An idle line with the phone on hook; only the ring bit changes, through ringing.
    uint16_t InputPins(uint16_t) override {
        using namespace mirel::sim::gpio_in;
        return kOnHook | kLinePresent | kLineIdle | (ringing ? kRingSense : 0);
    }
    void Tick(uint16_t) override {}
    // Feeds silence, so that nothing but the ring pin can tell the adapter of a call.
    void Audio(const int16_t*, int16_t* adc, uint32_t n, uint32_t) override {
        for (uint32_t i = 0; i < n; ++i) adc[i] = 0;
    }
    bool ringing = false;
};

TEST_F(DevicePowerTest, ARingWakesThePcFromSleepWithWakeOnRing) {
    RingingLine line;
    Start({{u"PowerScheme", 5}});
    adapter_->SetWorld(&line);
    RunMs(300);
    // The sleep test above, which sends no such request, ends in D3 under the same scheme. Here
    // the same S3 is expected to lead to D2, the state used when wake on ring is on.
    ASSERT_EQ(SendDeviceRequest(device_->DeviceObject(), IRP_MJ_INTERNAL_DEVICE_CONTROL, 0x1B0004,
                                nullptr, 0, 0)
                  .Status,
              STATUS_SUCCESS);
    device_->ActivateWaitWake();
    ASSERT_NE(device_->m_pWaitWakeIrp, nullptr);

    TestTraceLines trace;
    ASSERT_EQ(mirel::kernel::PnpQuerySystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    // Sleeping in D2 with the request and the remote wake-up kept.
    EXPECT_EQ(device_->m_PowerState, static_cast<ULONG>(PowerDeviceD2));
    EXPECT_EQ(device_->suspended, 1u);
    EXPECT_NE(device_->m_pWaitWakeIrp, nullptr);
    EXPECT_TRUE(trace.Has(" active..."));
    // The longer text contains the shorter one, so the two checks together ask for another line
    // that ends in the same words.
    EXPECT_FALSE(trace.Has("is still active..."));
    EXPECT_FALSE(trace.Has("Disabling wake up"));
    // Without a ring the request must stay at the bus, so that its end further down can only come
    // from the ring.
    RunMs(100);
    EXPECT_NE(device_->m_pWaitWakeIrp, nullptr);

    line.ringing = true;
    RunMs(20);
    EXPECT_EQ(device_->m_pWaitWakeIrp, nullptr);
    // Status 0 is STATUS_SUCCESS: the request ended by the wake-up, where a cancel would have left
    // C0000120.
    EXPECT_TRUE(trace.Has("OnWakeUpComplete, status 0"));

    line.ringing = false;
    ASSERT_EQ(mirel::kernel::PnpSetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(device_->m_bVoipCardOpen, 1u);
    EXPECT_NE(device_->m_pWaitWakeIrp, nullptr);  // armed again
    // The line is a local of this test, so the adapter has to let go of it before it is destroyed.
    adapter_->SetWorld(nullptr);
}

}  // namespace
