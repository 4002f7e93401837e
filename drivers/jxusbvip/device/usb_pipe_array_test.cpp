// The adapter's interfaces, the endpoint repair and the pipe array.
#include "drivers/jxusbvip/device/usb_pipe_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/jxusbvip/device/usb_descriptors.h"
#include "drivers/jxusbvip/device/usb_lower_device.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "sim/adapter/sim_adapter.h"

namespace {

// The adapter's configuration descriptor with the interrupt endpoint's size set to size.
std::vector<uint8_t> Configuration(uint16_t size) {
    std::vector<uint8_t> c = mirel::sim::SimAdapter().ConfigurationDescriptor();
    // Steps from descriptor to descriptor by bLength. The bound leaves room for a whole 7-byte
    // endpoint descriptor, so the size bytes at 4 and 5 are inside the vector, and the check for 0
    // keeps the loop from standing still.
    for (size_t at = 0; at + 7 <= c.size(); at += c[at]) {
        if (c[at] == 0) break;
        if (c[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && (c[at + 3] & 3) == 3) {
            c[at + 3] |= 0x0C;  // stray bits above the transfer type
            // The size is stored low byte first, as USB descriptors are.
            c[at + 4] = static_cast<uint8_t>(size);
            c[at + 5] = static_cast<uint8_t>(size >> 8);
        }
    }
    return c;
}

// Points into c, so it holds as long as the vector is neither resized nor destroyed.
uint8_t* FirstEndpoint(std::vector<uint8_t>& c) {
    return c.data() + 9 + 9;  // configuration, then interface 0 alternate 0
}

TEST(PatchEndpoints, RepairsTheInterruptEndpointInsideTheDescriptorOnly) {
    struct Case {
        const char* what;
        uint16_t size;
        ULONG bytesRead;  // 0: all
        ULONG count;
        uint8_t badLength;  // written into the first endpoint's bLength when not 0xFF
        uint16_t expected;
        ULONG seen;
        bool traced;
    };
    // Size 3 is raised to 4 and 8 is kept. Asking for 200 endpoints finds the 12 that exist and
    // traces the early end. A bLength of 0 or 250 stops at the first endpoint, which keeps its
    // size 3. With 20 bytes read, the endpoint starting at byte 18 has just 2 of its 7 bytes
    // inside, so it is not counted either.
    const Case cases[] = {
        {"3 becomes 4", 3, 0, 1, 0xFF, 4, 1, false},
        {"8 stays", 8, 0, 1, 0xFF, 8, 1, false},
        {"more endpoints than there are", 3, 0, 200, 0xFF, 4, 12, true},
        {"bLength 0 ends the walk", 3, 0, 1, 0, 3, 0, true},
        {"an overrun ends the walk", 3, 0, 1, 250, 3, 0, true},
        {"only the bytes read", 3, 20, 1, 0xFF, 3, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestTraceLines trace;
        std::vector<uint8_t> config = Configuration(c.size);
        uint8_t* first = FirstEndpoint(config);
        // 0xFF stands for leaving the length as the simulated adapter gave it.
        if (c.badLength != 0xFF) first[0] = c.badLength;
        const ULONG seen = PatchEndpoints(
            reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.data()),
            c.bytesRead ? c.bytesRead : static_cast<ULONG>(config.size()), first, c.count);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(first[4] | first[5] << 8, c.expected);
        // The stray bits set by Configuration must be gone: 0x0F in the attributes byte becomes
        // 0x03. Where no endpoint was seen, nothing is claimed about that byte.
        if (c.seen != 0) {
            EXPECT_EQ(first[3], USB_ENDPOINT_TYPE_INTERRUPT);
        }
        // The patch line belongs to a size that really changed, so the row with 8 must not trace
        // it.
        EXPECT_EQ(trace.Has("Patch 03.05.98 activated (3)"), c.expected == 4 && c.size == 3);
        EXPECT_EQ(trace.Has("Endpoint descriptors end early"), c.traced);
    }
}

TEST(KUsbPipeArray, EntriesFollowTheInterface) {
    TestTraceLines trace;
    // The record ends in a variable number of pipe entries, so its buffer is sized for three.
    const USHORT length = GetInterfaceInformationSize(3);
    std::vector<uint8_t> buffer(length);
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(buffer.data());
    info->Length = length;
    info->NumberOfPipes = 3;
    const UCHAR addresses[3] = {0x81, 0x02, 0x83};
    for (int i = 0; i < 3; ++i) {
        info->Pipes[i].EndpointAddress = addresses[i];
        info->Pipes[i].PipeType = i == 0 ? UsbdPipeTypeInterrupt : UsbdPipeTypeIsochronous;
        info->Pipes[i].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t{100u + i});
    }
    // No lower device is needed, as the pipes store the pointer and nothing here sends a request.
    KUsbPipeArray pipes(nullptr);
    ASSERT_TRUE(pipes.Initialize(info));
    EXPECT_EQ(pipes.Count(), 3u);
    EXPECT_TRUE(pipes.IsInputPipe(0));
    EXPECT_FALSE(pipes.IsInputPipe(1));
    // Index 3 is one past the end: it yields nullptr from the operator and false here, not a read
    // outside the array.
    EXPECT_FALSE(pipes.IsInputPipe(3));
    EXPECT_EQ(pipes[3], nullptr);
    EXPECT_EQ(pipes[2]->m_Index, 2);
    EXPECT_TRUE(trace.Has("KUsbPipeArray: Initialized for 3 pipes"));
    EXPECT_TRUE(trace.Has("Type = Intr"));
    EXPECT_TRUE(trace.Has("EndpointAddress = 0x83 (Input)"));
    // Initializing again with no pipes must drop the three earlier entries and report that no
    // array exists.
    info->NumberOfPipes = 0;
    EXPECT_FALSE(pipes.Initialize(info));
    EXPECT_EQ(pipes.Count(), 0u);
    // 7 is no pipe type and so comes out as digits, while 1 is the isochronous type.
    EXPECT_STREQ(PipeTypeName(7), "00000007");
    EXPECT_STREQ(PipeTypeName(1), "Isochr");
}

TEST(UsbPipe, IsochronousUrbs) {
    UsbPipe pipe(0, nullptr);
    pipe.m_Info.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t{7});
    // Room for 20 packets of 20 bytes; the last one starts at 19 * 20 = 380 and ends at 400.
    uint8_t buffer[400];
    PURB in = pipe.BuildIsoUrb(20, 20, true, true, 0, buffer, sizeof buffer);
    ASSERT_NE(in, nullptr);
    const _URB_ISOCH_TRANSFER& u = in->UrbIsochronousTransfer;
    EXPECT_EQ(u.Hdr.Length, GetIsoUrbSize(20));
    EXPECT_EQ(u.TransferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
    EXPECT_EQ(u.IsoPacket[19].Offset, 380u);
    EXPECT_EQ(u.IsoPacket[19].Status, USBD_STATUS_PENDING);
    // A URB built without reuse belongs to the caller, who frees it.
    SDFreeMemory(in);
    const USHORT sizes[5] = {20, 20, 20, 18, 18};
    // The length 96 is the sum of the five sizes, and the last packet starts at 20 + 20 + 20 + 18
    // = 78.
    PURB out = pipe.BuildIsoUrbFromPackets(sizes, 5, 0, buffer, 96);
    ASSERT_NE(out, nullptr);
    const _URB_ISOCH_TRANSFER& o = out->UrbIsochronousTransfer;
    EXPECT_EQ(o.TransferFlags, 0u);  // start frame 0: at the given frame
    EXPECT_EQ(o.IsoPacket[4].Offset, 78u);
    EXPECT_EQ(o.IsoPacket[4].Length, 18u);
    EXPECT_EQ(o.IsoPacket[4].Status, static_cast<USBD_STATUS>(0xFFFFFFFF));
    SDFreeMemory(out);
    // One packet count above USBD_MAX_ISO_PACKETS is refused before anything is allocated, so
    // there is nothing to free.
    EXPECT_EQ(pipe.BuildIsoUrb(256, 20, true, true, 0, buffer, sizeof buffer), nullptr);
}

}  // namespace
