// The adapter device's request entry points on the simulated adapter: the
// programs' device request and its length rule, the internal requests, the
// interface query, the audio gates, and the diagnostic requests with the
// option on and off (what reaches the bus, as tshark reads the capture).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/device/audio_gates.h"
#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/device_request_sender.h"
#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "platform/kernel/device.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/usb/usb_device_interface.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"
#include "sim/modem/fake_modem_client.h"

namespace {

namespace le = mirel::le;

struct Sent {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

Sent Send(PDEVICE_OBJECT device, UCHAR major, ULONG code, void* buffer, ULONG in, ULONG out) {
    const IO_STATUS_BLOCK s = SendDeviceRequest(device, major, code, buffer, in, out);
    return Sent{s.Status, s.Information};
}

// A device request: header and data in one buffer of 32 + data bytes.
struct Request {
    std::vector<UCHAR> buffer;
    Request(ULONG code, ULONG data, ULONG p1 = 0, ULONG p2 = 0, ULONG p3 = 0, ULONG p4 = 0)
        : buffer(32 + data, 0) {
        mirel::protocol::IoctlHeaderEncode(
            mirel::protocol::IoctlHeaderForSend(code, data, p1, p2, p3, p4), buffer.data());
    }
    ULONG Length() const { return le::Get32(buffer.data() + 4); }
    NTSTATUS Status() const { return static_cast<NTSTATUS>(le::Get32(buffer.data() + 12)); }
    ULONG Word(int i = 0) const { return le::Get32(buffer.data() + 32 + 4 * i); }
    void SetWord(ULONG v) { le::Put32(buffer.data() + 32, v); }
};

class DeviceRequestsTest : public UsbDriverWorld {
  protected:
    void Start(bool diagnostics) {
        SetOption(0, u"Alt", 1);
        if (diagnostics) SetOption(0, u"Debug.Diagnostics", 1);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        adapter_ = &NewAdapter();
        Plug(adapter_);
        device_ = Device(0);
        ASSERT_NE(device_, nullptr);
    }
    PDEVICE_OBJECT Top() const { return device_->DeviceObject(); }
    // The adapter's isochronous input pipe (0 when there is none).
    ULONG IsoInputPipe() const {
        for (ULONG i = 0; i < device_->m_Pipes.Count(); ++i)
            if (device_->m_Pipes[i]->m_Info.PipeType == UsbdPipeTypeIsochronous &&
                (device_->m_Pipes[i]->m_Info.EndpointAddress & 0x80) != 0)
                return i;
        return 0;
    }

    // The request sent with input and output lengths of 32 + its data.
    Sent Control(Request& r) {
        const ULONG n = static_cast<ULONG>(r.buffer.size());
        return Send(Top(), IRP_MJ_DEVICE_CONTROL, IOCTL_DEVICE_REQUEST, r.buffer.data(), n, n);
    }
    Sent Internal(ULONG code, void* buffer, ULONG length) {
        return Send(Top(), IRP_MJ_INTERNAL_DEVICE_CONTROL, code, buffer, length, length);
    }

    mirel::sim::SimAdapter* adapter_ = nullptr;
    BasicUsbDevice* device_ = nullptr;
};

TEST_F(DeviceRequestsTest, RequestIsTakenOnlyWhenBothLengthsAreItsLengthPlusTheHeader) {
    Start(false);
    struct Case {
        ULONG length;  // the header's Length
        ULONG buffer;  // bytes of the buffer
        ULONG in, out;
        bool taken;
    };
    const Case cases[] = {
        {600, 632, 632, 632, true},      {600, 632, 631, 632, false}, {600, 633, 633, 633, false},
        {600, 632, 632, 631, false},     {600, 633, 632, 633, false}, {0, 32, 32, 32, true},
        {0xFFFFFFF0, 16, 16, 16, false},  // 0xFFFFFFF0 + 32 wraps to 16
        {0, 16, 16, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " in " << c.in << " out " << c.out);
        std::vector<UCHAR> buffer(c.buffer, 0);
        le::Put32(buffer.data(), CTL_GET_INFO);
        le::Put32(buffer.data() + 4, c.length);
        le::Put32(buffer.data() + 12, 0xFFFFFFFF);
        if (buffer.size() >= 32) le::Put32(buffer.data() + 16, 4);  // alternate setting
        TestTraceLines trace;
        const Sent s =
            Send(Top(), IRP_MJ_DEVICE_CONTROL, IOCTL_DEVICE_REQUEST, buffer.data(), c.in, c.out);
        if (c.taken) {
            EXPECT_EQ(s.status, STATUS_SUCCESS);
            EXPECT_EQ(s.information, c.out);
            EXPECT_EQ(le::Get32(buffer.data() + 4), c.length);
            EXPECT_EQ(static_cast<NTSTATUS>(le::Get32(buffer.data() + 12)),
                      c.length >= 4 ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL);
            EXPECT_FALSE(trace.Has("Storage problem!"));
        } else {
            EXPECT_EQ(s.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(s.information, 0u);
            EXPECT_EQ(le::Get32(buffer.data() + 4), 0u);
            EXPECT_TRUE(trace.Has("Storage problem!"));
        }
    }
    // A buffer too short to hold Length is left alone; no buffer at all is refused.
    UCHAR tiny[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(Send(Top(), IRP_MJ_DEVICE_CONTROL, IOCTL_DEVICE_REQUEST, tiny, 6, 6).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tiny[4], 5);
    EXPECT_EQ(Send(Top(), IRP_MJ_DEVICE_CONTROL, IOCTL_DEVICE_REQUEST, nullptr, 32, 32).status,
              STATUS_INVALID_PARAMETER);
    // Another device-control code succeeds with no data.
    Request other(CTL_GET_INFO, 4);
    const ULONG n = static_cast<ULONG>(other.buffer.size());
    const Sent s = Send(Top(), IRP_MJ_DEVICE_CONTROL, 0x222004, other.buffer.data(), n, n);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(s.information, 0u);
}

// A modem client as a companion driver would be.
struct FakeModemClient : ModemClient {
    void Abort() override {}
    ULONG OnStart(ModemStartBlock*) override { return 0; }
    ULONG Notify(ULONG, ULONG) override { return 0; }
};

TEST_F(DeviceRequestsTest, InternalRequestsSwitchWakeOnRingAndBindOneModemClient) {
    Start(false);
    EXPECT_EQ(device_->m_bWakeOnRingDisabled, 1u);
    EXPECT_EQ(Internal(0x1B0004, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(device_->m_bWakeOnRingDisabled, 0u);
    EXPECT_EQ(Internal(0x1B0008, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(device_->m_bWakeOnRingDisabled, 1u);
    EXPECT_EQ(Internal(0x1B000C, nullptr, 0).status, STATUS_INVALID_PARAMETER);

    FakeModemClient first, second;
    void* word = &first;
    Sent s = Internal(IOCTL_INTERNAL_MODEM_CONNECT, &word, sizeof word);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(s.information, sizeof(void*));
    auto* table = static_cast<ModemClientInterface*>(word);
    EXPECT_EQ(table, static_cast<ModemClientInterface*>(device_));
    EXPECT_EQ(device_->m_bModemCodecInUse, 1u);
    device_->m_IoQueue.Complete();
    EXPECT_EQ(adapter_->Register(1) & 1, 1);  // the codec powered

    word = &second;
    s = Internal(IOCTL_INTERNAL_MODEM_CONNECT, &word, sizeof word);
    EXPECT_EQ(s.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(s.information, 0u);
    EXPECT_EQ(device_->Client, &first);

    // A closing modem client leaves the VoIP card's codec powered.
    device_->m_bVoipCardOpen = 1;
    device_->UpdateCodecPower();
    EXPECT_EQ(table->Close(), 0u);
    EXPECT_EQ(device_->Client, nullptr);
    EXPECT_EQ(adapter_->Register(1) & 1, 1);
    device_->m_bVoipCardOpen = 0;
    device_->UpdateCodecPower();
    device_->m_IoQueue.Complete();
    EXPECT_EQ(adapter_->Register(1) & 1, 0);
}

TEST_F(DeviceRequestsTest, AdapterAnswersTheInterfaceQueryWithoutReferenceFunctions) {
    Start(false);
    struct Case {
        USHORT size, version;
        NTSTATUS status;
    };
    const Case cases[] = {{24, 1, STATUS_SUCCESS},
                          {32, 1, STATUS_SUCCESS},
                          {23, 1, STATUS_INVALID_PARAMETER},
                          {24, 2, STATUS_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.version);
        GenericBusPdoInterface record{};
        record.Id = 7;
        const NTSTATUS s = mirel::kernel::PnpQueryInterface(
            bus_->PhysicalDevice(1), GUID_GenericBusPdoInterface, c.size, c.version,
            reinterpret_cast<INTERFACE*>(&record), nullptr);
        EXPECT_EQ(s, c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(record.Size, 0);
            continue;
        }
        EXPECT_EQ(record.Size, 24);
        EXPECT_EQ(record.Version, 1);
        EXPECT_EQ(record.Id, -1);
        EXPECT_EQ(record.AddRef, nullptr);
        EXPECT_EQ(record.Release, nullptr);
        EXPECT_EQ(record.Context, static_cast<void*>(static_cast<KPnpDevice*>(device_)));
        EXPECT_EQ(record.pStateMachineInterface, static_cast<AudioStreamInterface*>(device_));
    }
}

TEST(AudioPositionDelta, CountsTheBytesSinceTheLastCallScaledToTheStreamRate) {
    struct Case {
        ULONG current, last, rate, hwRate, delta;
    };
    const Case cases[] = {
        {192, 192, 48000, 9600, 0}, {384, 192, 48000, 9600, 960},
        {192, 0, 16000, 9600, 320}, {192, 3840, 48000, 9600, 960},  // round the buffer
        {3840, 3648, 0, 9600, 192}, {384, 192, 16000, 0, 192},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioPositionDelta(c.current, c.last, 3840, c.rate, c.hwRate), c.delta)
            << c.current << " after " << c.last;
}

TEST_F(DeviceRequestsTest, GatesWithoutStateMachineGiveSilenceAndTakeThePlayback) {
    Start(false);
    AudioStreamInterface* table = device_;
    std::vector<UCHAR> audio(960, 0x55);
    EXPECT_EQ(table->CaptureData(kAudioUnitSoftphone, audio.data(), 960), 0u);
    EXPECT_EQ(audio, std::vector<UCHAR>(960, 0));
    EXPECT_EQ(table->PlaybackData(kAudioUnitSoftphone, audio.data(), 960), 960u);
    const ULONG_PTR stream = 0x1234;
    EXPECT_EQ(table->OpenStream(kAudioUnitSoftphone, stream, 48000, 1, 1, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(table->SetStreamState(kAudioUnitSoftphone, stream, kAudioStreamRun), 0u);
    EXPECT_EQ(table->GetPosition(kAudioUnitSoftphone, stream), 0u);
    EXPECT_EQ(table->SetStreamState(kAudioUnitSoftphone, 0x999, kAudioStreamRun), 0u);
    EXPECT_EQ(table->GetPosition(kAudioUnitSoftphone, 0x999), 0u);
    EXPECT_EQ(table->CloseStream(kAudioUnitSoftphone, stream), 0u);
}

TEST_F(DeviceRequestsTest, GuardedDiagnosticsAreRefusedWithoutTheOptionAndSendNothing) {
    Start(false);
    const std::string pcap = ::testing::TempDir() + "refused.pcap";
    ASSERT_TRUE(bus_->StartCapture(pcap));
    const ULONG guarded[] = {258, 259, 261, 262,        263,        264,        266,       267,
                             270, 271, 272, 0xF0000001, 0xF0000003, 0xF0000004, 0xF0000007};
    for (ULONG code : guarded) {
        Request r(code, 8, 0, SGS7554_GPIO_OUT, 1, 1);
        r.SetWord(0x1000);
        EXPECT_EQ(Control(r).status, STATUS_SUCCESS);
        EXPECT_EQ(r.Status(), STATUS_ACCESS_DENIED) << code;
    }
    bus_->StopCapture();
    EXPECT_EQ(Requests(pcap), std::vector<std::string>{});
    EXPECT_EQ(adapter_->Register(SGS7554_GPIO_OUT) & 0x1000, 0);
    // Reading stays open.
    Request pipes(CTL_GET_INFO, 4, 2);
    Control(pipes);
    EXPECT_EQ(pipes.Status(), STATUS_SUCCESS);
    EXPECT_EQ(pipes.Word(), 3u);
}

TEST_F(DeviceRequestsTest, DiagnosticsWithTheOptionReachTheAdapter) {
    Start(true);
    // The check fails while the worker is not running; once it runs, a
    // restart is reported once.
    Request check(CTL_CHECK_DEVICE, 0);
    device_->m_Diagnostics.WorkerRunning = 0;
    Control(check);
    EXPECT_EQ(check.Status(), STATUS_UNSUCCESSFUL);
    device_->m_Diagnostics.WorkerRunning = 1;
    device_->m_Diagnostics.RestartCount = 1;
    Control(check);
    EXPECT_EQ(check.Status(), STATUS_UNSUCCESSFUL);
    Control(check);
    EXPECT_EQ(check.Status(), STATUS_SUCCESS);

    // Trace levels from the highest byte down: device, queue, modem and
    // voice channels.
    device_->m_Trace.m_Level = 3;
    device_->m_IoQueue.m_Trace.m_Level = 2;
    ASSERT_NE(device_->IsoModem, nullptr);
    device_->IsoModem->m_Trace.m_Level = -1;
    Request levels(CTL_GET_INFO, 4, 6);
    Control(levels);
    EXPECT_EQ(levels.Word(), 0x0302FF00u);
    device_->m_Trace.m_Level = 0;
    device_->m_IoQueue.m_Trace.m_Level = 0;
    device_->IsoModem->m_Trace.m_Level = 0;

    const std::string pcap = ::testing::TempDir() + "allowed.pcap";
    ASSERT_TRUE(bus_->StartCapture(pcap));
    Request write(CTL_WRITE_REGISTER, 4, 0, SGS7554_GPIO_OUT);
    write.SetWord(0x1000);
    Control(write);
    EXPECT_EQ(write.Status(), STATUS_SUCCESS);
    Request read(CTL_READ_REGISTER, 4, 0, SGS7554_GPIO_OUT);
    Control(read);
    EXPECT_EQ(read.Status(), STATUS_SUCCESS);
    bus_->StopCapture();
    EXPECT_EQ(read.Word(), 0x1000u);
    EXPECT_EQ(adapter_->Register(SGS7554_GPIO_OUT), 0x1000);
    // The card's own traffic runs meanwhile; GPIO_OUT's is the request's.
    std::vector<std::string> gpioOut;
    for (const std::string& r : Requests(pcap))
        if (r == "R10" || r.rfind("W10=", 0) == 0) gpioOut.push_back(r);
    EXPECT_EQ(gpioOut, (std::vector<std::string>{"W10=1000", "R10", "R10"}));

    // Registers outside the chip's set are refused, reading or writing.
    for (ULONG reg : {5u, 31u, 200u}) {
        Request bad(CTL_READ_REGISTER, 4, 0, reg);
        Control(bad);
        EXPECT_EQ(bad.Status(), STATUS_UNSUCCESSFUL) << reg;
        Request info(CTL_GET_INFO, 4, 5, reg);
        Control(info);
        EXPECT_EQ(info.Status(), STATUS_UNSUCCESSFUL) << reg;
    }

    // Codes the adapter does not serve go to the queues' entry, which
    // refuses codes outside its own range.
    for (ULONG code : {0xF0000002u, 300u}) {
        Request other(code, 0);
        Control(other);
        EXPECT_EQ(other.Status(), STATUS_UNSUCCESSFUL) << code;
    }
}

// Debug action 271: 1 spins the client-event DPC (at most 100 ms), 2 runs
// DoCLI with interrupts off, 3 configures the disturber, which the worker's
// rounds then schedule (a DPC spin of its duration) once per duration and
// period, until a 3 with zeros stops it. Other actions do nothing; every one
// answers 0.
TEST_F(DeviceRequestsTest, DebugActionsLoopAndDisturbUntilStopped) {
    Start(true);
    device_->m_Trace.m_Level = 1;  // the disturber's schedule lines
    TestTraceLines trace;
    const auto action = [&](ULONG what, ULONG p2, ULONG p3) {
        Request r(CTL_DEBUG_ACTION, 0, what, p2, p3);
        Control(r);
        EXPECT_EQ(r.Status(), STATUS_SUCCESS) << what;
    };
    action(1, 500, 0);
    EXPECT_TRUE(RunUntil([&] { return trace.Has("Done with loop."); }, 1000));
    EXPECT_EQ(trace.Count("Starting 100 ms loop..."), 1u);
    const size_t cli = trace.Lines().size();
    action(2, 3, 0);
    const std::vector<std::string> lines = trace.Lines();
    ASSERT_GE(lines.size(), cli + 2);
    EXPECT_NE(lines[cli].find("DoCLI(3) started..."), std::string::npos);
    EXPECT_NE(lines.back().find("Finished"), std::string::npos);
    action(7, 5, 5);
    EXPECT_EQ(trace.Lines().size(), lines.size());

    // 20 ms every second: due at once, then 1 s after each. Each loop is
    // the device's one client-event DPC with event 4, which other events
    // queue too (the input transfer's tick in one transfer mode); a DPC
    // queued again before it ran runs once, with its first event: at most
    // one loop per schedule, and none once it is off.
    const auto run = [](int64_t ms) {
        RunMs(ms);
        KeFlushQueuedDpcs();
    };
    action(3, 20, 980);
    EXPECT_TRUE(trace.Has("Configure 20 each 980"));
    run(5200);
    const size_t scheduled = trace.Count("Scheduling for ");
    const size_t started = trace.Count("Starting 20 ms loop...");
    EXPECT_GE(scheduled, 5u);
    EXPECT_LE(scheduled, 6u);
    EXPECT_GE(started, 1u);
    EXPECT_LE(started, scheduled);
    action(3, 0, 0);
    EXPECT_TRUE(trace.Has("Configure 0 each 0"));
    run(3000);
    EXPECT_EQ(trace.Count("Scheduling for "), scheduled);
    EXPECT_EQ(trace.Count("Starting 20 ms loop..."), started);
    device_->m_Trace.m_Level = 0;
}

// The links of the adapter's interfaces of a class that are enabled.
std::vector<std::u16string> EnabledLinks(const GUID& guid, PDEVICE_OBJECT pdo) {
    PWSTR list = nullptr;
    EXPECT_EQ(IoGetDeviceInterfaces(&guid, pdo, 0, &list), STATUS_SUCCESS);
    std::vector<std::u16string> out;
    if (list == nullptr) return out;
    for (PWSTR p = list; *p != 0; p += out.back().size() + 1) out.emplace_back(p);
    ExFreePool(list);
    return out;
}

void Disable(const std::u16string& link) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, link.c_str());
    ASSERT_EQ(IoSetDeviceInterfaceState(&u, FALSE), STATUS_SUCCESS);
}

TEST_F(DeviceRequestsTest, InterfaceRequestEnablesTheAdaptersModemOrUsbInterfaceAndFails) {
    Start(true);
    PDEVICE_OBJECT pdo = bus_->PhysicalDevice(1);
    const GUID& usb = mirel::usb::GUID_DEVINTERFACE_USB_DEVICE;
    // No modem client has bound yet: nothing to enable.
    Request first(CTL_WRITE_REGISTER, 4, 3, 1);
    Control(first);
    EXPECT_EQ(first.Status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(EnabledLinks(GUID_DEVINTERFACE_MODEM, pdo), std::vector<std::u16string>{});

    // The bus gave the adapter its USB interface, a bound modem client its
    // modem interface; both are disabled before the requests.
    mirel::sim::FakeModemClient modem;
    ASSERT_EQ(modem.Connect(u"\\Device\\BrennoUsb0"), STATUS_SUCCESS);
    const std::vector<std::u16string> modemLinks = EnabledLinks(GUID_DEVINTERFACE_MODEM, pdo);
    ASSERT_EQ(modemLinks.size(), 1u);
    modem.Close();
    const std::vector<std::u16string> usbLinks = EnabledLinks(usb, pdo);
    ASSERT_EQ(usbLinks.size(), 1u);
    Disable(usbLinks[0]);
    struct Case {
        ULONG which;                             // Param2
        std::vector<std::u16string> modem, usb;  // enabled afterwards
    };
    const Case cases[] = {{0, {}, {}}, {3, {}, {}}, {1, modemLinks, {}}, {2, modemLinks, usbLinks}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        Request r(CTL_WRITE_REGISTER, 4, 3, c.which);
        Control(r);
        EXPECT_EQ(r.Status(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(EnabledLinks(GUID_DEVINTERFACE_MODEM, pdo), c.modem);
        EXPECT_EQ(EnabledLinks(usb, pdo), c.usb);
    }
}

TEST_F(DeviceRequestsTest, IsochronousTransferMovesWholePacketsOnly) {
    Start(true);
    const ULONG in = IsoInputPipe();
    ASSERT_NE(in, 0u);
    Request r40(CTL_TRANSFER_DATA, 40, 1, in);
    TestTraceLines trace;
    Control(r40);
    EXPECT_EQ(r40.Status(), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Has("Fixing ISOXFER alignment"));
    EXPECT_EQ(r40.Length(), 32u);
    Request r10(CTL_TRANSFER_DATA, 10, 1, in);
    Control(r10);
    EXPECT_EQ(r10.Status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r10.Length(), 0u);
    Request wrong(CTL_TRANSFER_DATA, 32, 0, in);  // an input pipe asked for output
    Control(wrong);
    EXPECT_EQ(wrong.Status(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Has("TransferData: Invalid transfer direction."));
}

TEST_F(DeviceRequestsTest, AsyncTransferSignalsItsEndOrIsAbortedWhenItsTimeOutComesFirst) {
    Start(true);
    const ULONG in = IsoInputPipe();
    ASSERT_NE(in, 0u);
    device_->m_Trace.m_Level = 1;
    struct Case {
        ULONG bytes;    // 16 per packet, one packet per 1 ms frame
        ULONG timeout;  // ms; 0 waits without limit
        bool timedOut;
    };
    const Case cases[] = {{32, 0, false}, {32, 1000, false}, {1024, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.timeout << " ms");
        Request r(CTL_TRANSFER_DATA_ASYNC, c.bytes, 1, in, c.timeout);
        TestTraceLines trace;
        Control(r);
        EXPECT_EQ(r.Status(), c.timedOut ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        EXPECT_EQ(r.Length(), c.timedOut ? 0u : c.bytes);
        EXPECT_EQ(trace.Count("OnAsyncTransfer"), 1u);
        EXPECT_EQ(trace.Has("Signaling..."), !c.timedOut);
        EXPECT_EQ(trace.Has("Signaled!"), !c.timedOut);
        EXPECT_EQ(trace.Has("Was aborted."), c.timedOut);
        EXPECT_EQ(trace.Has("Timed Out... Aborting..."), c.timedOut);
    }
    device_->m_Trace.m_Level = 0;
}

}  // namespace

namespace {

TEST_F(DeviceRequestsTest, FrameLengthRequestsMoveTheBusFrameClockOneBitTimeAtATime) {
    Start(true);
    Request read(CTL_READ_REGISTER, 4, 2, 0);
    Control(read);
    EXPECT_EQ(read.Status(), STATUS_SUCCESS);
    EXPECT_EQ(read.Word(), 12000u);
    // A write towards a length three below moves it one step, and releases
    // the control again.
    Request write(CTL_WRITE_REGISTER, 4, 2, 0);
    write.SetWord(11997);
    Control(write);
    EXPECT_EQ(write.Status(), STATUS_SUCCESS);
    EXPECT_EQ(bus_->FrameLength(), 11999u);
    Control(read);
    EXPECT_EQ(read.Word(), 11999u);

    // The standard requests: a change needs the control.
    auto submit = [this](UCHAR code, ULONG value) {
        Request r(CTL_SUBMIT_REQUEST, 4, 0, 2, value, code);
        Control(r);
        return std::pair<NTSTATUS, ULONG>(r.Status(), r.Word());
    };
    EXPECT_FALSE(NT_SUCCESS(submit(0x22, 0).first));
    EXPECT_EQ(submit(0x20, 1).first, STATUS_SUCCESS);
    TestTraceLines trace;
    EXPECT_EQ(submit(0x22, 0), (std::pair<NTSTATUS, ULONG>(STATUS_SUCCESS, 12000)));
    EXPECT_TRUE(trace.Has("SetFrameLength: Frame length enlarged"));
    EXPECT_EQ(submit(0x22, 0x8000), (std::pair<NTSTATUS, ULONG>(STATUS_SUCCESS, 11999)));
    EXPECT_TRUE(trace.Has("SetFrameLength: Frame length reduced"));
    EXPECT_EQ(submit(0x21, 0), (std::pair<NTSTATUS, ULONG>(STATUS_SUCCESS, 11999)));
    EXPECT_TRUE(trace.Has("GetFrameLength: Len = 11999, Can change from "));
    EXPECT_EQ(submit(0x20, 0).first, STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(submit(0x22, 0x8000).first));

    // Down to the shortest frame (11936 bit times), one step a request; the
    // virtual clock then runs 12000 frames in 11936 ms.
    write.SetWord(11000);
    for (int i = 0; i < 70; ++i) Control(write);
    EXPECT_EQ(bus_->FrameLength(), 11936u);
    const uint64_t before = bus_->GetCounters().frames;
    for (int i = 0; i < 1194; ++i) mirel::clock::Advance(1'000'000);
    const uint64_t frames = bus_->GetCounters().frames - before;
    EXPECT_GE(frames, 1199u);
    EXPECT_LE(frames, 1201u);
}

}  // namespace
