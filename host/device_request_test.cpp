// Device requests to the adapter's device (the USB driver on the simulated
// adapter, as vadov runs it): the same table of requests through the host's
// own back end (the kernel layer directly) and through the device-request
// endpoint, as another process reaches it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/pipe_test_util.h"
#include "host/adapter_client.h"
#include "host/device_endpoint.h"
#include "host/kernel_device_backend.h"
#include "host/kernel_event.h"
#include "host/usb_adapter_host.h"
#include "host/usb_adapter_test_support.h"
#include "platform/win32/create_file.h"
#include "platform/win32/device_io.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/registry_test_support.h"
#include "protocol/callmux.h"
#include "protocol/imm.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace mirel::host {
namespace {

struct Reply {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD returned = 0;
    std::vector<uint8_t> buffer;
    uint32_t Length() const { return le::Get32(buffer.data() + 4); }
};

// One request of the adapter's queues: header and data, the same buffer in
// and out.
Reply Request(HANDLE device, uint32_t code, uint32_t client, std::vector<uint8_t> data) {
    Reply r;
    r.buffer.assign(32 + data.size(), 0);
    protocol::IoctlHeaderEncode(
        protocol::IoctlHeaderForSend(code, static_cast<uint32_t>(data.size()), client),
        r.buffer.data());
    std::copy(data.begin(), data.end(), r.buffer.begin() + 32);
    const DWORD n = static_cast<DWORD>(r.buffer.size());
    r.ok = DeviceIoControl(device, IOCTL_DEVICE_REQUEST, r.buffer.data(), n, r.buffer.data(), n,
                           &r.returned, nullptr);
    r.error = r.ok ? 0 : GetLastError();
    return r;
}

HANDLE Open(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

enum class Road { kKernel, kEndpoint };

class DeviceRequestTest : public PipeDirFixture, public ::testing::WithParamInterface<Road> {
  protected:
    void SetUp() override {
        PipeDirFixture::SetUp();
        ASSERT_TRUE(WriteShippedChannelOption());
        std::string error;
        ASSERT_TRUE(adapter_.Start(error)) << error;
        ASSERT_TRUE(event_.Create());
        if (GetParam() == Road::kKernel) {
            win32::SetDeviceBackend(&backend_);
        } else {
            ASSERT_TRUE(endpoint_.Start());
            win32::SetDeviceBackend(nullptr);
        }
    }
    void TearDown() override {
        endpoint_.Stop();
        win32::SetDeviceBackend(nullptr);
        adapter_.Stop();
        PipeDirFixture::TearDown();
    }

    std::vector<uint8_t> EventData() {
        std::vector<uint8_t> data(4);
        le::Put32(data.data(), event_.HandleValue());
        return data;
    }

    registry::TempRegistry registry_;
    KernelDeviceBackend backend_;
    DeviceEndpoint endpoint_{backend_};
    UsbAdapterHost adapter_;
    KernelEvent event_;
};

TEST_P(DeviceRequestTest, OpensByLinkNameAndReachesTheQueues) {
    EXPECT_EQ(Open("\\\\.\\NOSUCHDEV"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE a = Open("\\\\.\\JXUSB0");
    ASSERT_NE(a, INVALID_HANDLE_VALUE) << GetLastError();
    Reply reg = Request(a, VOIPIO_REGISTER_CLIENT, 0, EventData());
    ASSERT_TRUE(reg.ok) << reg.error;
    EXPECT_EQ(reg.returned, 36u);
    EXPECT_EQ(le::Get32(reg.buffer.data() + 12), 0u);  // Status
    EXPECT_TRUE(event_.Wait(0));

    // The first hardware event queued: NOTIFY_OPEN_DEVICE {1, 7, 0}. The
    // running state machine's broadcasts may come before it.
    IMM msg;
    do {
        Reply get = Request(a, VOIPIO_GET_MESSAGES, 0, std::vector<uint8_t>(620));
        ASSERT_TRUE(get.ok);
        ASSERT_EQ(get.Length(), 620u);
        ASSERT_EQ(get.returned, 652u);
        ASSERT_TRUE(protocol::ImmDecode(get.buffer.data() + 32, 620, msg));
    } while (msg.Type == MSG_TYPE_API_SM);
    EXPECT_EQ(msg.Type, 1u);
    EXPECT_EQ(msg.Message, 7u);

    // Client 0 is bound to handle a: another handle is refused. The device
    // takes the request and answers in the header's Status; the data come
    // back as sent.
    HANDLE b = Open("\\\\.\\JXUSB0");
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    Reply refused = Request(b, VOIPIO_GET_MESSAGES, 0, std::vector<uint8_t>(620, 0x55));
    ASSERT_TRUE(refused.ok) << refused.error;
    EXPECT_EQ(refused.returned, 652u);
    EXPECT_EQ(le::Get32(refused.buffer.data() + 12), 0xC0000022u);  // access denied
    EXPECT_EQ(refused.buffer[40], 0x55);

    // Closing a releases the client: b may register it now.
    ASSERT_TRUE(CloseHandle(a));
    EXPECT_TRUE(Request(b, VOIPIO_REGISTER_CLIENT, 0, EventData()).ok);

    // A buffer that does not match its header is refused; a code the device
    // does not know succeeds with no data.
    std::vector<uint8_t> shortBuffer(40, 0);
    protocol::IoctlHeaderEncode(protocol::IoctlHeaderForSend(VOIPIO_GET_MESSAGES, 620, 0),
                                shortBuffer.data());
    DWORD returned = 7;
    EXPECT_FALSE(DeviceIoControl(b, IOCTL_DEVICE_REQUEST, shortBuffer.data(), 40,
                                 shortBuffer.data(), 40, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(returned, 0u);
    returned = 7;
    EXPECT_TRUE(DeviceIoControl(b, 0x222004, shortBuffer.data(), 40, shortBuffer.data(), 40,
                                &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(CloseHandle(b));
}

// A thread that requests and reads the answer itself holds the other
// waiters' wakes back: the answer queued meanwhile wakes nobody until the
// wakes are let through again.
TEST_P(DeviceRequestTest, HeldWakesLeaveTheAnswerToTheRequester) {
    AdapterClient client(0, "test");
    ASSERT_TRUE(client.Open());
    client.Drain([](const IMM&) {});

    client.HoldWakes();
    IMM request = protocol::ImmZero();
    request.Type = MSG_TYPE_API_SM;
    CallmuxHeader h{};
    h.Cmd = CALLMUX_CMD_NODE_LIST;
    h.Handle = 77;
    h.Kind = CALLMUX_KIND_REQUEST;
    protocol::CallmuxHeaderEncode(h, request.Data);
    uint8_t wire[protocol::kImmSize];
    protocol::ImmEncode(request, wire);
    ASSERT_EQ(client.Request(VOIPIO_SEND_MESSAGE, wire, sizeof wire),
              AdapterClient::kStatusSuccess);
    EXPECT_FALSE(client.WaitEvent(0));

    client.LetWakesThrough();
    EXPECT_TRUE(client.WaitEvent(0));
    bool answered = false;
    client.Drain([&](const IMM& imm) {
        CallmuxHeader reply;
        answered = answered || (imm.Type == MSG_TYPE_API_SM &&
                                protocol::CallmuxHeaderDecode(imm.Data, sizeof imm.Data, reply) &&
                                reply.Kind == CALLMUX_KIND_REPLY && reply.Handle == 77);
    });
    EXPECT_TRUE(answered);
    client.Close();
}

INSTANTIATE_TEST_SUITE_P(Roads, DeviceRequestTest,
                         ::testing::Values(Road::kKernel, Road::kEndpoint));

// The endpoint ends a connection whose records break the rules.
TEST_F(PipeDirFixture, DeviceEndpointRefusesMalformedRecords) {
    registry::TempRegistry registry;
    // Stopped by its destructor, also after a failed assertion below.
    ASSERT_TRUE(WriteShippedChannelOption());
    UsbAdapterHost adapter;
    std::string error;
    ASSERT_TRUE(adapter.Start(error)) << error;
    KernelDeviceBackend backend;
    DeviceEndpoint endpoint(backend);
    ASSERT_TRUE(endpoint.Start());

    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        std::string tail;
    };
    const Case cases[] = {
        {"name too long", {12 + 200, 1, 200}, std::string(200, 'A')},
        {"empty name", {12, 1, 0}, ""},
        {"size disagrees with the name", {20, 1, 6}, "JXUSB0"},
        {"control before open", {20, 2, 0x222000, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        HANDLE pipe = OpenPipeClient(win32::kDeviceEndpointPipe, GENERIC_READ | GENERIC_WRITE, 0);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << c.what;
        std::vector<uint8_t> bytes(c.words.size() * 4);
        for (size_t i = 0; i < c.words.size(); ++i) le::Put32(bytes.data() + 4 * i, c.words[i]);
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
        uint8_t reply[16];
        DWORD got = 0;
        EXPECT_FALSE(ReadFile(pipe, reply, sizeof reply, &got, nullptr) && got > 0) << c.what;
        CloseHandle(pipe);
    }
    // A request larger than allowed ends an open handle too.
    HANDLE device = Open("\\\\.\\JXUSB0");
    win32::SetDeviceBackend(nullptr);
    CloseHandle(device);
    device = Open("\\\\.\\JXUSB0");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> big(win32::kDeviceIoMaxBuffer + 1);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_DEVICE_REQUEST, big.data(),
                                 static_cast<DWORD>(big.size()), big.data(), 32, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(device);
    endpoint.Stop();
}

}  // namespace
}  // namespace mirel::host
