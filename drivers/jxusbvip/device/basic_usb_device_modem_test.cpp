// The adapter's modem-side card as a modem client drives it: the client
// binds through the internal modem connect, sets and reads properties,
// starts the modem channel, takes the hook and dials with pulses.
#include <gtest/gtest.h>

#include <string>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/irql.h"
#include "sim/modem/fake_modem_client.h"

namespace {

class DeviceModemTest : public UsbDriverWorld {
  protected:
    void Start(std::initializer_list<std::pair<const char16_t*, ULONG>> options = {}) {
        SetOption(0, u"Alt", 1);
        device_ = LoadAndPlug(options, &adapter_);
        ASSERT_NE(device_, nullptr);
        ASSERT_EQ(modem_.Connect(u"\\Device\\BrennoUsb0"), STATUS_SUCCESS);
    }
    void TearDown() override {
        modem_.Close();
        UsbDriverWorld::TearDown();
    }
    static void RunMs(int64_t ms) {
        for (int64_t i = 0; i < ms; ++i) mirel::clock::Advance(1'000'000);
    }
    // GPIO_OUT once the register queue has drained, as the adapter holds it.
    USHORT GpioOut() {
        device_->m_IoQueue.Complete();
        EXPECT_EQ(adapter_->Register(SGS7554_GPIO_OUT),
                  device_->m_IoQueue.Mirror(SGS7554_GPIO_OUT));
        return adapter_->Register(SGS7554_GPIO_OUT);
    }
    // The card closed: the modem channel stopped, GPIO_OUT 0.
    void CloseVoipCard() {
        device_->VoipCardClose();
        ASSERT_EQ(GpioOut(), 0);
    }

    mirel::sim::SimAdapter* adapter_ = nullptr;
    BasicUsbDevice* device_ = nullptr;
    mirel::sim::FakeModemClient modem_;
};

TEST_F(DeviceModemTest, PropertiesOfTheAdapterAndTheGains) {
    Start({{u"Debug.Delay", 30}, {u"Debug.AddDelay", 5}});
    EXPECT_EQ(modem_.GetProp(0), 0x21E277u);
    EXPECT_EQ(modem_.GetProp(23), 2u);
    EXPECT_EQ(modem_.GetProp(104), 4u);
    EXPECT_EQ(modem_.GetProp(11), 35u);  // the channel's delay and the added one
    EXPECT_EQ(modem_.GetProp(4), 96u);   // the channel's PTC while the call runs
    EXPECT_EQ(modem_.GetProp(129), KPGAGainRange::PackRange(0, 60, 60));
    EXPECT_EQ(modem_.GetProp(134), KPGAGainRange::PackRange(-60, 0, 60));
    EXPECT_EQ(modem_.GetProp(133), static_cast<ULONG>(-17));
    for (ULONG id : {44u, 90u, 91u}) {
        EXPECT_EQ(modem_.SetProp(id, 7), 1u);
        EXPECT_EQ(modem_.GetProp(id), 7u);
    }
    EXPECT_EQ(modem_.SetProp(10, 3), 0u);  // input gain and attenuation refused
    EXPECT_EQ(modem_.SetProp(8, 3), 0u);

    // While the channel runs a gain goes to the codec at once.
    EXPECT_EQ(modem_.GetProp(130), 0u);
    EXPECT_NE(modem_.SetProp(130, 60), 0u);
    device_->m_IoQueue.Complete();
    EXPECT_EQ(modem_.GetProp(130), 60u);
    EXPECT_EQ(device_->m_ModemCodec.Shadow() & 0x04, 0x04);
    EXPECT_EQ(modem_.SetProp(131, 30), 0u);  // outside -60..0
    // Stopped, it waits for the next start.
    CloseVoipCard();
    TestTraceLines trace;
    g_DriverChannel.m_Level = 2;
    device_->m_Trace.m_Level = 2;
    EXPECT_EQ(modem_.SetProp(131, static_cast<ULONG>(-60)), 1u);
    EXPECT_TRUE(trace.Has("Needed Tx gain will be set on nearest start"));
    EXPECT_EQ(modem_.GetProp(131), static_cast<ULONG>(-60));
    EXPECT_EQ(modem_.SetProp(130, 0), 1u);
    EXPECT_EQ(modem_.GetProp(130), 0u);
    EXPECT_EQ(device_->IsoModem->GainFlags(), 0x1u);

    // Property 99 marks the channel stopped and leaves the gains.
    EXPECT_EQ(modem_.SetProp(99, 1), 1u);
    EXPECT_EQ(device_->IsoModem->GainFlags(), 0x1u);
    // Called at device level: traced, then done all the same.
    {
        TestTraceLines high;
        mirel::kernel::ScopedIrql dirql(HIGH_LEVEL);
        EXPECT_EQ(modem_.SetProp(57, 5), 1u);
        EXPECT_TRUE(high.Has("ERROR: SetProp 57 called with ID!"));
    }
    EXPECT_EQ(modem_.GetProp(57), 5u);

    // A failed configuration leaves no capabilities.
    device_->m_ConfigStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(modem_.GetProp(0), 0u);
    device_->m_ConfigStatus = STATUS_SUCCESS;
}

TEST_F(DeviceModemTest, StartTakesTheThreeRatesOfTheCodec) {
    Start();
    CloseVoipCard();
    struct Case {
        ULONG captureRate;
        ULONG playbackRate;
        ULONG ptc;
        ULONG status;
        const char* trace;
    } cases[] = {
        {9600, 9600, 96, 0, "UsbDriver: Starting with 2 blocks of 40 packets"},
        {16000, 16000, 160, 0, "IsoModem: Enable finished"},
        {8000, 8000, 80, 0, "IsoModem: Enable finished"},
        {9600, 8000, 96, 1, "UsbDriver: OnStart - invalid rate!"},
        {11025, 11025, 96, kModemRefused, "UsbDriver: Modem.Setup() failed!"},
    };
    g_DriverChannel.m_Level = 1;
    device_->m_Trace.m_Level = 1;
    ULONG starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.captureRate);
        TestTraceLines trace;
        ModemStartBlock block{};
        block.captureRate = c.captureRate;
        block.playbackRate = c.playbackRate;
        block.capturePTC = c.ptc;
        block.playbackPTC = c.ptc;
        block.flags = kStartFlag2Bytes;
        EXPECT_EQ(modem_.Start(&block), c.status);
        EXPECT_TRUE(trace.Has(c.trace));
        starts += c.status == 0 ? 1 : 0;
        EXPECT_EQ(modem_.starts, starts);
        EXPECT_EQ(device_->IsoModem->IsEnabled(), c.status == 0);
        if (c.status == 0) {
            EXPECT_EQ(block.flags & 0x3030, 0x3030u);
            EXPECT_EQ(block.captureBuffer, device_->IsoModem->CaptureBuffer());
            EXPECT_EQ(device_->clock.blockSize, 2 * c.ptc);
            RunMs(50);
            EXPECT_EQ(modem_.Stop(), 0u);
            EXPECT_FALSE(device_->IsoModem->IsEnabled());
        }
    }
    // The client's own packets.
    EXPECT_EQ(modem_.SetProp(90, 20), 1u);
    TestTraceLines trace;
    ModemStartBlock block{};
    block.captureRate = block.playbackRate = 9600;
    block.capturePTC = block.playbackPTC = 96;
    EXPECT_EQ(modem_.Start(&block), 0u);
    EXPECT_TRUE(trace.Has("Starting with 2 blocks of 20 packets"));
    modem_.Stop();
}

TEST_F(DeviceModemTest, HookCallerIdAndSpeakerPins) {
    Start({{u"Options.Buzzer", 1}});
    CloseVoipCard();
    TestTraceLines trace;
    struct Step {
        ULONG id;
        ULONG value;
        USHORT gpioOut;
        ULONG state;  // property 125
    } steps[] = {
        {2, 0, 0x0088, 0x80000008u},  // off hook; the telephone off the adapter
        {2, 1, 0x0000, 0x80000000u},      {3, 1, 0x0020, 0x80000010u},  // caller-ID relay
        {2, 0, 0x0088, 0x80000008u},  // the hook forces caller ID off
        {125, 0x04, 0x0000, 0x80000000u}, {125, 0x0C, 0x0088, 0x80000008u},  // bit 0x8 wins
        {125, 0x14, 0x0020, 0x80000010u}, {125, 0x30, 0x0000, 0x80000000u},  // bit 0x20 wins
        {6, 2, 0x0800, 0x80000000u},                                         // the buzzer
        {6, 0, 0x0000, 0x80000000u},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.id << "=" << s.value);
        EXPECT_EQ(modem_.SetProp(s.id, s.value), 1u);
        EXPECT_EQ(GpioOut(), s.gpioOut);
        EXPECT_EQ(modem_.GetProp(125), s.state);
    }
    EXPECT_TRUE(trace.Has("Force CID off due to hook access."));
    // Without the international option digits change no pin.
    EXPECT_EQ(modem_.SetProp(34, 3), 0u);
    EXPECT_EQ(GpioOut(), 0);
    EXPECT_EQ(modem_.SetProp(34, static_cast<ULONG>(-1)), 0u);
    EXPECT_EQ(modem_.SetProp(110, 0), 1u);
    EXPECT_EQ(GpioOut(), 0);
    EXPECT_FALSE(trace.Has("Run Australian Timer..."));
}

// With Options.International the DC bit (0x0100) is held while pulse
// dialing until the client finishes (property 110), and for 350 ms after a
// hook-off when property 87 has bit 1.
TEST_F(DeviceModemTest, InternationalLineHoldsTheDcBitWhileDialingAndAfterHookOff) {
    Start({{u"Options.International", 1}});
    CloseVoipCard();
    EXPECT_EQ(modem_.SetProp(87, 2), 1u);
    TestTraceLines trace;
    struct Step {
        ULONG id;
        ULONG value;
        int64_t runMs;  // then time passes
        USHORT gpioOut;
        const char* line;  // a trace line the step adds, or nullptr
    } steps[] = {
        // Hook-off: dummy load and the DC bit for 350 ms.
        {2, 0, 349, 0x0588, "Run Australian Timer..."},
        {0, 0, 2, 0x0488, "AustralianTimer expired"},
        // No change of hook: no timer again.
        {2, 0, 400, 0x0488, nullptr},
        {2, 1, 0, 0x0000, nullptr},
        // On hook before it expires: cancelled.
        {2, 0, 100, 0x0588, "Run Australian Timer..."},
        {2, 1, 400, 0x0000, "Cancelling running Australian Timer!"},
        // Dialing: the DC bit from the first digit...
        {2, 0, 10, 0x0588, "Run Australian Timer..."},
        {34, 1, 0, 0x0588, "Enter pulse dialing state..."},
        {34, static_cast<ULONG>(-1), 0, 0x0588, nullptr},
        {34, 2, 0, 0x0588, nullptr},
        // ... across a hook flash (no timer, no dummy-load change) ...
        {2, 1, 0, 0x0500, nullptr},
        {2, 0, 400, 0x0588, nullptr},
        // ... until the client finishes, after the last digit's end.
        {110, 0, 0, 0x0588, "Finish Pulse Dialing"},
        {34, static_cast<ULONG>(-1), 0, 0x0488, "Exit pulse dialing state..."},
        {2, 1, 0, 0x0000, nullptr},
    };
    g_DriverChannel.m_Level = 1;
    device_->m_Trace.m_Level = 1;
    size_t timers = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.id << "=" << static_cast<LONG>(s.value));
        const size_t before = trace.Lines().size();
        if (s.id != 0) modem_.SetProp(s.id, s.value);
        RunMs(s.runMs);
        EXPECT_EQ(GpioOut(), s.gpioOut);
        if (s.line != nullptr) {
            bool found = false;
            const std::vector<std::string> lines = trace.Lines();
            for (size_t i = before; i < lines.size(); ++i)
                found = found || lines[i].find(s.line) != std::string::npos;
            EXPECT_TRUE(found) << s.line;
        }
        timers += s.line != nullptr && std::string(s.line) == "Run Australian Timer..." ? 1 : 0;
    }
    EXPECT_EQ(trace.Count("Run Australian Timer..."), timers);
    EXPECT_EQ(trace.Count("AustralianTimer expired"), 1u);
}

TEST_F(DeviceModemTest, PerDigitDialingClearsTheDcBitAtEachDigitsEnd) {
    Start({{u"Options.International", 1}, {u"Debug.RFCPerDigit", 1}});
    CloseVoipCard();
    modem_.SetProp(2, 0);
    EXPECT_EQ(GpioOut(), 0x0488);
    for (int digit = 0; digit < 3; ++digit) {
        modem_.SetProp(34, 7);
        EXPECT_EQ(GpioOut(), 0x0588);
        modem_.SetProp(34, static_cast<ULONG>(-1));
        EXPECT_EQ(GpioOut(), 0x0488);
    }
}

TEST_F(DeviceModemTest, PortNotificationsAndCloseKeepTheCallsCodec) {
    Start();
    // The bound client keeps one wait-wake request armed until it closes.
    EXPECT_NE(device_->m_pWaitWakeIrp, nullptr);
    // The VoIP card is open: the client's port notifications and its close
    // leave the codec powered.
    EXPECT_EQ(modem_.SetProp(30, 1), 1u);
    EXPECT_EQ(modem_.SetProp(30, 0), 1u);
    EXPECT_EQ(modem_.Close(), 0u);
    EXPECT_EQ(device_->m_pWaitWakeIrp, nullptr);
    device_->m_IoQueue.Complete();
    EXPECT_EQ(adapter_->Register(1) & 1, 1);
    EXPECT_EQ(device_->m_bVoipCardOpen, 1u);
    // A second client after the first closed.
    mirel::sim::FakeModemClient second;
    EXPECT_EQ(second.Connect(u"\\Device\\BrennoUsb0"), STATUS_SUCCESS);
    EXPECT_EQ(modem_.Connect(u"\\Device\\BrennoUsb0"), STATUS_UNSUCCESSFUL);
    second.Close();
}

// The client says its port closed (its thread) as the card opens (the
// worker): whichever powers the codec last, it stays powered for the card.
TEST_F(DeviceModemTest, TheCodecStaysPoweredForTheCardWhenTheClientLetsGoAtOnce) {
    Start();
    CloseVoipCard();  // its open is played below, without the stream
    const auto clientLetsGo = [this] { modem_.SetProp(30, 0); };
    const auto cardOpens = [this] {
        device_->m_bVoipCardOpen = 1;
        device_->UpdateCodecPower();
    };
    // Each round the two at once, on either thread in turn.
    mirel::testing::RoundPartner other([&](int round) {
        if (round % 2 != 0)
            clientLetsGo();
        else
            cardOpens();
    });
    for (int i = 1; i <= 5000; ++i) {
        device_->m_bVoipCardOpen = 0;
        modem_.SetProp(30, 1);  // the client's port is open
        other.Start(i);
        if (i % 2 != 0)
            cardOpens();
        else
            clientLetsGo();
        if (!other.Done(i)) break;
        // The last value written is the register's once the queue drains.
        if ((device_->m_IoQueue.Mirror(SGS7554_AFE_POWER) & 1) != 1) {
            ADD_FAILURE() << "round " << i << ": the codec is powered down with the card open";
            break;
        }
        if (i % 500 == 0) device_->m_IoQueue.Complete();
    }
    device_->m_IoQueue.Complete();
    EXPECT_EQ(adapter_->Register(SGS7554_AFE_POWER) & 1, 1);
}

TEST_F(DeviceModemTest, TheClientIsToldWhenTheAdapterGoes) {
    Start();
    ASSERT_TRUE(modem_.Bound());
    bus_->Unplug(1);
    mirel::kernel::PnpWaitIdle();
    EXPECT_EQ(Device(0), nullptr);
    EXPECT_EQ(modem_.aborts, 1u);
    EXPECT_FALSE(modem_.Bound());
    EXPECT_EQ(modem_.GetProp(0), 0u);  // no call into the card that went
}

}  // namespace
