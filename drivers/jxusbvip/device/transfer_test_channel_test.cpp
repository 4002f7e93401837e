// The transfer test through the adapter's diagnostic requests, on the
// simulated adapter: the outcome by when the adapter's FIFO runs empty, the
// one stall of mode 1, the input layout parameters, and what goes over the
// bus (tshark reads the capture).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/device_request_sender.h"
#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "drivers/jxusbvip/device/usb_pipe.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace {

namespace le = mirel::le;

struct Request {
    std::vector<UCHAR> buffer;
    Request(ULONG code, ULONG data, ULONG p1 = 0, ULONG p2 = 0) : buffer(32 + data, 0) {
        mirel::protocol::IoctlHeaderEncode(
            mirel::protocol::IoctlHeaderForSend(code, data, p1, p2, 0, 0), buffer.data());
    }
    NTSTATUS Status() const { return static_cast<NTSTATUS>(le::Get32(buffer.data() + 12)); }
    ULONG Word(int i = 0) const { return le::Get32(buffer.data() + 32 + 4 * i); }
    void SetWord(int i, ULONG v) { le::Put32(buffer.data() + 32 + 4 * i, v); }
};

class TransferTestRequests : public UsbDriverWorld {
  protected:
    void SetUp() override {
        UsbDriverWorld::SetUp();
        SetOption(0, u"Alt", 1);
        SetOption(0, u"Debug.Diagnostics", 1);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        adapter_ = &NewAdapter();
        port_ = Plug(adapter_);
        device_ = Device(0);
        ASSERT_NE(device_, nullptr);
        RunMs(100);
        // The test borrows the modem channel: the card closes first, as a
        // diagnostic tool does it.
        Request close(CTL_WRITE_REGISTER, 4, 4, 0);
        close.SetWord(0, 8);
        Send(close);
        ASSERT_EQ(device_->m_bVoipCardOpen, 0u);
        ASSERT_FALSE(device_->IsoModem->IsEnabled());
    }
    static void RunMs(int64_t ms) {
        for (int64_t i = 0; i < ms; ++i) mirel::clock::Advance(1'000'000);
    }
    NTSTATUS Send(Request& r) {
        const auto n = static_cast<ULONG>(r.buffer.size());
        SendDeviceRequest(device_->DeviceObject(), IRP_MJ_DEVICE_CONTROL, IOCTL_DEVICE_REQUEST,
                          r.buffer.data(), n, n);
        return r.Status();
    }
    NTSTATUS StartTest(ULONG test, ULONG p1) {
        Request start(CTL_TEST_START, 0, p1, test);
        return Send(start);
    }
    // The stop's status and data word.
    std::pair<NTSTATUS, ULONG> StopTest() {
        Request stop(CTL_TEST_STOP, 4);
        stop.SetWord(0, 0xEEEE);
        const NTSTATUS s = Send(stop);
        return {s, stop.Word()};
    }
    uint8_t OutEndpoint() const {
        return static_cast<uint8_t>(device_->IsoModem->PipeOut()->m_Info.EndpointAddress);
    }

    mirel::sim::SimAdapter* adapter_ = nullptr;
    BasicUsbDevice* device_ = nullptr;
    int port_ = 0;
};

// An underrun the adapter is made to cause (output lost on the wire for 30
// frames, so its FIFO runs empty) some ms after a start with a 500 ms
// header, and the stop's data word. Each case on a fresh adapter: a stop
// leaves the adapter's FIFO to run empty, which the next start reports.
struct UnderrunCase {
    int64_t underrunAt;  // ms after the start; -1: none
    ULONG word;
};

class TransferTestOutcome : public TransferTestRequests,
                            public ::testing::WithParamInterface<UnderrunCase> {};

TEST_P(TransferTestOutcome, TellsWhetherAnUnderrunFellIntoTheHeader) {
    const UnderrunCase c = GetParam();
    TestTraceLines trace;
    const uint32_t before = adapter_->GetCounters().underruns;
    ASSERT_EQ(StartTest(100, 1000), STATUS_SUCCESS);
    EXPECT_TRUE(device_->m_TransferTest.Running());
    EXPECT_TRUE(trace.Has("TransferTest: Header = 500"));
    EXPECT_TRUE(
        trace.Has("TransferTest: Setup(Good): Rate 9600, 40 packets, nInputPacket = "
                  "80, nOutputBufferSize = 768"));
    if (c.underrunAt >= 0) {
        RunMs(c.underrunAt);
        bus_->DropPackets(port_, OutEndpoint(), 30);
        RunMs(1000 - c.underrunAt);
    } else {
        RunMs(1000);
    }
    EXPECT_EQ(adapter_->GetCounters().underruns - before, c.underrunAt >= 0 ? 1u : 0u);
    EXPECT_EQ(trace.Count("TransferTest: ERROR: FIFO Underrun detected!"),
              c.underrunAt >= 0 ? 1u : 0u);
    const auto [status, word] = StopTest();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(word, c.word);
    EXPECT_FALSE(device_->m_TransferTest.Running());
    EXPECT_EQ(device_->m_TransferTest.State(), 0);
    // The codec goes down with the test's end (the card is closed).
    device_->m_IoQueue.Complete();
    EXPECT_EQ(adapter_->Register(1) & 1, 0);
}

INSTANTIATE_TEST_SUITE_P(Underruns, TransferTestOutcome,
                         ::testing::Values(UnderrunCase{-1, 0}, UnderrunCase{300, 3},
                                           UnderrunCase{800, 1}));

TEST_F(TransferTestRequests, StallingTestSpinsOnceInTheInputPath) {
    TestTraceLines trace;
    ASSERT_EQ(StartTest(102, 0), STATUS_SUCCESS);
    EXPECT_TRUE(trace.Has("TransferTest: Header = 500"));
    RunMs(1500);
    EXPECT_EQ(trace.Count("TransferTest: Starting Main Thread..."), 1u);
    EXPECT_EQ(trace.Count("TransferTest: Starting 60 ms loop..."), 1u);
    EXPECT_EQ(trace.Count("TransferTest: Done with loop."), 1u);
    // A second start while it runs is refused.
    EXPECT_EQ(StartTest(102, 0), STATUS_UNSUCCESSFUL);
    const auto [status, word] = StopTest();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(word == 0 || word == 1 || word == 3) << word;
    EXPECT_TRUE(trace.Has("TransferTest: Disabled("));
}

TEST_F(TransferTestRequests, InputLayoutParameters) {
    struct Case {
        ULONG n, packets, bytes;
        NTSTATUS set;
        ULONG got[3];  // what GET_PARAMS then reads
        NTSTATUS start;
    };
    const Case cases[] = {
        {15, 5, 80, STATUS_UNSUCCESSFUL, {0, 0, 0}, STATUS_UNSUCCESSFUL},
        // One 3600-byte buffer a page; 400 bytes x 40 packets are too many.
        {14, 9, 400, STATUS_SUCCESS, {2, 9, 400}, STATUS_UNSUCCESSFUL},
        {10, 5, 120, STATUS_SUCCESS, {10, 5, 120}, STATUS_UNSUCCESSFUL},  // 120 x 40 > 4096
        {10, 5, 80, STATUS_SUCCESS, {10, 5, 80}, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " x " << c.packets << " x " << c.bytes);
        TestTraceLines trace;
        Request set(CTL_TEST_SET_PARAMS, 12, 0, 100);
        set.SetWord(0, c.n);
        set.SetWord(1, c.packets);
        set.SetWord(2, c.bytes);
        EXPECT_EQ(Send(set), c.set);
        Request get(CTL_TEST_GET_PARAMS, 12, 0, 100);
        EXPECT_EQ(Send(get), STATUS_SUCCESS);
        EXPECT_EQ(get.Word(0), c.got[0]);
        EXPECT_EQ(get.Word(1), c.got[1]);
        EXPECT_EQ(get.Word(2), c.got[2]);
        EXPECT_EQ(StartTest(100, 1000), c.start);
        if (c.bytes >= 120) {
            EXPECT_TRUE(trace.Has("ERROR: Required block size is too big!"));
        }
        RunMs(100);
        StopTest();
        RunMs(20);
    }
    // Another test number turns the ring interrupt off and fails; the
    // parameters want test 100.
    EXPECT_EQ(StartTest(5, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device_->RingEn, 0u);
    Request get(CTL_TEST_GET_PARAMS, 12, 0, 101);
    EXPECT_EQ(Send(get), STATUS_UNSUCCESSFUL);
}

TEST_F(TransferTestRequests, OutputBlocksOnTheBusRepeatTwentyTwentyTwentyEighteenEighteen) {
    const std::string pcap = ::testing::TempDir() + "transfer_test.pcap";
    ASSERT_TRUE(bus_->StartCapture(pcap));
    ASSERT_EQ(StartTest(100, 1000), STATUS_SUCCESS);
    RunMs(300);
    StopTest();
    bus_->StopCapture();
    char filter[160];
    std::snprintf(filter, sizeof filter,
                  "usb.urb_type == 'S' && usb.transfer_type == 0 && usb.endpoint_address == 0x%02x",
                  OutEndpoint());
    std::FILE* p = popen(
        ("tshark -r " + pcap + " -Y \"" + filter + "\" -T fields -e usb.iso.iso_len 2>&1").c_str(),
        "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::vector<unsigned>> blocks;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::vector<unsigned> sizes;
        for (char* s = line; *s != '\0' && *s != '\n';) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(s, &end, 0);
            if (end == s) break;
            sizes.push_back(static_cast<unsigned>(v));
            s = *end == ',' ? end + 1 : end;
        }
        if (!sizes.empty()) blocks.push_back(sizes);
    }
    pclose(p);
    // The start packet of 2 bytes, then blocks of 40 packets.
    ASSERT_GE(blocks.size(), 4u);
    EXPECT_EQ(blocks[0], std::vector<unsigned>{2});
    const unsigned pattern[5] = {20, 20, 20, 18, 18};
    for (size_t b = 1; b < blocks.size(); ++b) {
        SCOPED_TRACE(b);
        ASSERT_EQ(blocks[b].size(), 40u);
        for (size_t i = 0; i < 40; ++i) EXPECT_EQ(blocks[b][i], pattern[i % 5]) << i;
    }
}

}  // namespace
