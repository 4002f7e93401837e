// The adapter's device object on the simulated adapter: the start's
// configuration (traces, status values, what goes over the wire as tshark
// reads it from the bus capture), the interface walk, a foreign adapter, the
// debug query.
#include "drivers/jxusbvip/device/basic_usb_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irql.h"

namespace {

// Drives the device object through load, plug and unplug against the simulated adapter and checks
// it from the outside and the inside. A test writes its options to the registry before it plugs
// the adapter, because the start reads them then. The effects are read back from the trace lines,
// from the status values in the registry, from the requests captured on the bus and from the
// members of the object that Device() returns. Trace collectors and captures cover only what
// happens while they exist, so those meant for the start are set up before Plug.
class BasicUsbDeviceTest : public UsbDriverWorld {};

TEST_F(BasicUsbDeviceTest, StartConfiguresTheAdapterWithItsTracesAndStatusValues) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    mirel::sim::SimAdapter& adapter = NewAdapter();
    TestTraceLines trace;
    Plug(&adapter);
    const char* const expected[] = {
        "UsbDriver: Preconfigured successfully.",
        "UsbDriver: Trying enumerate interfaces.",
        "UsbDriver: Modem initialization...",
        "UsbDriver: Initialize registers...",
        "K7550CodecInterface: Codec detection cancelled...",
        "K7550CodecInterface: Codec 7550 forced...",
        "UsbDriver: IsoBidi initialization, nAlternateSetting - 1",
        "UsbDriver: Interrupts initialization",
        "UsbDriver: Interrupts enabling",
        "UsbDriver: Enabling wake up",
        "UsbDriver: Done.",
    };
    const std::vector<std::string> lines = trace.Lines();
    // Looks for the expected lines as an ordered subsequence: other lines may stand between them,
    // and each needs to match only the beginning of a trace line. The index never moves back, so a
    // line that came too early is not found. Once one is missing the index stays at the end, and
    // all later expectations fail with it; the first failure is the one to read.
    size_t at = 0;
    for (const char* line : expected) {
        SCOPED_TRACE(line);
        while (at < lines.size() && lines[at].rfind(line, 0) != 0) ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order";
    }
    EXPECT_EQ(Dword(0, u"Version.HW"), 0x200u);
    EXPECT_EQ(Text(0, u"CodecModel"), "ST7550");
    BasicUsbDevice* device = Device(0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_ConfigStatus, STATUS_SUCCESS);
    // AttachChannels hands pipes 1 and 2 to the modem channel for alternate setting 1, so three
    // pipes are the fewest that cover its highest index.
    EXPECT_EQ(device->m_Pipes.Count(), 3u);
    EXPECT_EQ(device->DebugGeneric, 0u);
}

TEST_F(BasicUsbDeviceTest, StartSequenceOnTheWireAsTsharkReadsIt) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const std::string pcap = ::testing::TempDir() + "start.pcap";
    // The capture has to run before Plug, since the register writes under test are sent while the
    // adapter starts.
    ASSERT_TRUE(bus_->StartCapture(pcap));
    mirel::sim::SimAdapter& adapter = NewAdapter();
    Plug(&adapter);
    bus_->StopCapture();
    const std::vector<std::string> wire = Requests(pcap);
    // An entry W8=BEF8 is a write to register 8 with its value in hex, and R8 is a read of it. The
    // control word 960 therefore appears as 3C0 (3*256 + 12*16).
    const std::vector<std::string> expected = {
        // the pins, the FIFOs and the period counter, each read back
        "W8=BEF8", "R8", "W10=0", "R10", "W12=0", "R12", "W25=8000", "R25", "W26=2828", "R26",
        "W3=0", "R3", "W4=0", "R4",
        // every register read back
        "R0", "R1", "R2", "R3", "R4", "R6", "R8", "R10", "R12", "R14", "R25", "R26", "R21",
        // the codecs: the telephone codec forced to an ST7550 (power, control word 960, GPIO_INV),
        // the voice port, then both powered down while the card is closed
        "W1=1", "R1", "W23=3C0", "W14=2", "R14", "W2=0", "R2", "W1=0", "R1", "W2=0", "R2",
        // remote wake-up
        "SET_FEATURE 1"};
    // then the card opens (codec power, the open state, the channel's set-up)
    ASSERT_GE(wire.size(), expected.size());
    // Compares only the beginning of the capture, because the card's opening adds requests behind
    // it. The size assertion before it keeps begin() + expected.size() inside the vector.
    EXPECT_EQ(std::vector<std::string>(wire.begin(), wire.begin() + expected.size()), expected);
}

// Against the plain start, the first write loses its top bit (BEF8 becomes 3EF8), register 12 gets
// 8000 instead of 0, and register 25 gets 0 instead of 8000.
TEST_F(BasicUsbDeviceTest, RecordButtonAndUnswappedFifoChangeTheFirstWrites) {
    SetOption(0, u"Alt", 1);
    SetOption(0, u"Debug.DoNotSwap", 1);
    {
        // The button setting lies in the Config\General subkey, not among the options that
        // SetOption writes. The inner block closes the key before the driver loads.
        KRegistryKey general((KeyPath(0) + u"\\Config\\General").c_str(), KEY_ALL_ACCESS, true);
        ASSERT_EQ(general.WriteValue(u"RecordButtonIsImplemented", 1), STATUS_SUCCESS);
    }
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const std::string pcap = ::testing::TempDir() + "button.pcap";
    ASSERT_TRUE(bus_->StartCapture(pcap));
    mirel::sim::SimAdapter& adapter = NewAdapter();
    TestTraceLines trace;
    Plug(&adapter);
    bus_->StopCapture();
    std::vector<std::string> wire = Requests(pcap);
    // Keeps at most eight entries. Without the min, resize would pad a shorter capture with empty
    // strings and blur the failure message.
    wire.resize(std::min<size_t>(wire.size(), 8));
    EXPECT_EQ(wire, (std::vector<std::string>{"W8=3EF8", "R8", "W10=0", "R10", "W12=8000", "R12",
                                              "W25=0", "R25"}));
    EXPECT_TRUE(trace.Has("UsbDriver: Record button is implemented, set 3ef8 GPIO directions"));
}

TEST_F(BasicUsbDeviceTest, ForeignProductConfiguresUsbOnly) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const std::string pcap = ::testing::TempDir() + "foreign.pcap";
    ASSERT_TRUE(bus_->StartCapture(pcap));
    mirel::sim::SimAdapter& adapter = NewAdapter();
    // The ids have to change before Plug, because the start decides by them whether to set up the
    // registers.
    adapter.SetIds(0x0483, 0x7555);
    TestTraceLines trace;
    Plug(&adapter);
    bus_->StopCapture();
    BasicUsbDevice* device = Device(0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->m_ConfigStatus, STATUS_SUCCESS);
    EXPECT_EQ(device->m_Pipes.Count(), 3u);
    // ReadSettings first stores the Debug.Generic option here, which this test leaves unset, so
    // the 1 is put in later in the start. It also keeps CheckDeviceResponding from touching the
    // interrupt pipe.
    EXPECT_EQ(device->DebugGeneric, 1u);
    EXPECT_EQ(Dword(0, u"Version.HW"), 0u);
    EXPECT_EQ(Text(0, u"CodecModel"), "");
    EXPECT_FALSE(trace.Has("Modem initialization..."));
    // No register set-up: only the card open's codec power and open state.
    EXPECT_EQ(Requests(pcap),
              (std::vector<std::string>{"W1=FFFD", "R1", "W2=0", "R2", "W10=C8", "R10"}));
}

TEST_F(BasicUsbDeviceTest, InterfacesChosenByAlternateSetting) {
    struct Case {
        ULONG alt;
        NTSTATUS status;
        ULONG pipes;
        std::vector<std::string> skipped;
    };
    // Interface 0 has the alternate settings 0 to 3. A valid choice skips the other three, while 7
    // matches none and leaves the device without pipes.
    const Case cases[] = {
        {1,
         STATUS_SUCCESS,
         3,
         {"Skip Interface 0/0.", "Skip Interface 0/2.", "Skip Interface 0/3."}},
        {2,
         STATUS_SUCCESS,
         3,
         {"Skip Interface 0/0.", "Skip Interface 0/1.", "Skip Interface 0/3."}},
        {3,
         STATUS_SUCCESS,
         5,
         {"Skip Interface 0/0.", "Skip Interface 0/1.", "Skip Interface 0/2."}},
        {7, STATUS_UNSUCCESSFUL, 0, {"No interface located!"}},
    };
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // The unit number grows with each plug although the registry key stays 0000, so Device() and
    // SetOption() take different indexes from the second round on.
    int unit = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alt);
        SetOption(0, u"Alt", c.alt);  // the key of a replugged adapter is 0000 again
        mirel::sim::SimAdapter& adapter = NewAdapter();
        TestTraceLines trace;
        const int port = Plug(&adapter);
        BasicUsbDevice* device = Device(unit);
        // The device has to exist even for setting 7: OnStartDevice returns success regardless,
        // and the failure shows only in m_ConfigStatus.
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->m_ConfigStatus, c.status);
        EXPECT_EQ(device->m_Pipes.Count(), c.pipes);
        for (const std::string& line : c.skipped) EXPECT_TRUE(trace.Has(line)) << line;
        // -1 takes every alternate setting of interface 0.
        device->m_Usb.ClearInterfaceList();
        EXPECT_EQ(device->EnumerateInterfaces(0, -1), 4u);
        EXPECT_EQ(device->EnumerateInterfaces(1, -1), 0u);
        device->m_Usb.ClearInterfaceList();
        bus_->Unplug(port);
        // The object may be checked for absence only after the Plug and Play work of the unplug
        // has finished.
        mirel::kernel::PnpWaitIdle();
        EXPECT_EQ(Device(unit), nullptr);
        ++unit;
    }
}

TEST_F(BasicUsbDeviceTest, DebugQueryAndLevelDigits) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    mirel::sim::SimAdapter& adapter = NewAdapter();
    Plug(&adapter);
    BasicUsbDevice* device = Device(0);
    ASSERT_NE(device, nullptr);
    // Each decimal digit sets one channel's level, counted from the right: in 4321 the 1 goes to
    // the device and the 2 to the register I/O queue.
    device->SetDebugLevelDigits(4321);
    EXPECT_EQ(device->m_Trace.m_Level, 1);
    EXPECT_EQ(device->m_IoQueue.m_Trace.m_Level, 2);
    device->SetDebugLevelDigits(6);
    {
        TestTraceLines trace;
        device->DebugQuery('d');
        // At level -1 even DEV_TRACE(0, ...) prints nothing, since the macro needs a level of at
        // least the line's number.
        EXPECT_EQ(device->m_Trace.m_Level, -1);
        device->DebugQuery('D');
        EXPECT_EQ(device->m_Trace.m_Level, 0);
        device->DebugQuery('u');
        EXPECT_EQ(device->m_IoQueue.m_Trace.m_Level, 1);
        // A query of 0 prints the current levels, so the two lines have to show the 0 and the 1
        // just checked.
        device->DebugQuery(0);
        EXPECT_TRUE(trace.Has("[D]ebug level = 0"));
        EXPECT_TRUE(trace.Has("IO deb[u]g level = 1"));
        device->DebugQuery('V');
        EXPECT_TRUE(trace.Has("Link 0, client 0"));
    }
    device->SetDebugLevelDigits(0);
}

TEST_F(BasicUsbDeviceTest, PortServicesOfTheLowerDevice) {
    SetOption(0, u"Alt", 1);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::vector<std::string> bus;
    // The log callback holds a reference to the local vector. That is why the test ends with
    // SetLog({}): a line logged after the vector is gone would write to dead memory.
    bus_->SetLog([&bus](const std::string& line) { bus.push_back(line); });
    mirel::sim::SimAdapter& adapter = NewAdapter();
    Plug(&adapter);
    // Drops the lines that plugging produced, so that the later comparisons see only the port
    // requests made here.
    bus.clear();
    BasicUsbDevice* device = Device(0);
    ASSERT_NE(device, nullptr);
    USBLowerDevice& usb = device->m_Usb;

    // The frame number, waited for at PASSIVE_LEVEL, at once at DISPATCH_LEVEL.
    ULONG frame = 0;
    ASSERT_EQ(GetCurrentFrameNumber(&usb, &frame, usb.m_Trace), STATUS_SUCCESS);
    EXPECT_EQ(frame, bus_->CurrentFrame());
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(GetCurrentFrameNumber(&usb, &frame, usb.m_Trace), STATUS_SUCCESS);
        // Reset and cycle need PASSIVE_LEVEL: refused, nothing sent.
        EXPECT_EQ(usb.ResetPort(TRUE), STATUS_UNSUCCESSFUL);
        KeLowerIrql(old);
    }
    // Neither the frame queries nor the refused reset may have left a line on the bus.
    EXPECT_EQ(bus, std::vector<std::string>{});
    // TRUE resets the port and FALSE cycles it, as the two log lines show in this order.
    EXPECT_EQ(usb.ResetPort(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(usb.ResetPort(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(bus, (std::vector<std::string>{"usb: port 1 reset", "usb: port 1 cycled"}));

    // The controller's type from its programming interface, kept until forced.
    TestTraceLines trace;
    bus_->SetProgrammingInterface(0x20);
    EXPECT_EQ(usb.GetHostControllerType(FALSE), 3u);
    EXPECT_TRUE(trace.Has("USBLowerDevice: USB2 following the Intel EHC Interface is found"));
    bus_->SetProgrammingInterface(0x10);
    trace.Clear();
    // The interface now reads 0x10, yet the answer stays 3 and no GetControllerName trace appears:
    // FALSE returns the remembered type. Only TRUE asks again and gets 2.
    EXPECT_EQ(usb.GetHostControllerType(FALSE), 3u);
    EXPECT_FALSE(trace.Has("GetControllerName"));
    EXPECT_EQ(usb.GetHostControllerType(TRUE), 2u);
    EXPECT_TRUE(
        trace.Has("USBLowerDevice: USB following the Open Host Controller Interface is found"));
    bus_->SetProgrammingInterface(0x42);
    EXPECT_EQ(usb.GetHostControllerType(TRUE), 4u);
    EXPECT_TRUE(trace.Has("Unknown type of USB device/controller is found"));
    bus_->SetLog({});
}

TEST_F(BasicUsbDeviceTest, OptionsOfOtherTypesReadAsZero) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    {
        KRegistryKey key(KeyPath(0).c_str(), KEY_ALL_ACCESS, true);
        ASSERT_EQ(key.WriteValue(u"Debug.Text", u"7"), STATUS_SUCCESS);
        // The little-endian bytes spell 7, so a read that ignored the value's type would return 7
        // rather than the expected 0.
        const uint8_t eight[8] = {7, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(key.WriteValue(u"Debug.Quad", 11 /* REG_QWORD */, eight, sizeof eight),
                  STATUS_SUCCESS);
        ASSERT_EQ(key.WriteValue(u"Debug.Word", 7), STATUS_SUCCESS);
    }
    mirel::sim::SimAdapter& adapter = NewAdapter();
    Plug(&adapter);
    BasicUsbDevice* device = Device(0);
    ASSERT_NE(device, nullptr);
    TestTraceLines trace;
    EXPECT_EQ(device->ReadOption(u"Debug.Text"), 0u);
    EXPECT_TRUE(trace.Has("DRK: Query REG_SZ is not implemented"));
    EXPECT_EQ(device->ReadOption(u"Debug.Quad"), 0u);
    EXPECT_EQ(device->ReadOption(u"Debug.Missing"), 0u);
    EXPECT_EQ(device->ReadOption(u"Debug.Word"), 7u);
    // ReadDword gives the caller's default for a value of the wrong type, here 5, whereas
    // ReadOption gave 0 for the same value.
    EXPECT_EQ(device->m_DeviceKey.ReadDword("Debug.Quad", 5), 5u);
    // Without a physical device there is no key: every read gives the default.
    DeviceKey none(nullptr);
    EXPECT_EQ(none.Status(), STATUS_INVALID_DEVICE_OBJECT_PARAMETER);
    // The stored Debug.Word is 7, so getting 9 proves that no other key was read in its place.
    EXPECT_EQ(none.ReadDword("Debug.Word", 9), 9u);
    EXPECT_TRUE(trace.Has("DRK: Query failed"));
}

}  // namespace
