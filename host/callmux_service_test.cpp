// The call-manager pipe as vadov serves it, with the adapter's driver on the
// simulated adapter behind it.
#include "host/callmux_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/npipe.h"
#include "common/os_layer.h"
#include "common/pipe_test_util.h"
#include "host/kernel_device_backend.h"
#include "host/usb_adapter_host.h"
#include "host/usb_adapter_test_support.h"
#include "platform/win32/device_io.h"
#include "platform/win32/registry_test_support.h"
#include "protocol/callmux.h"

namespace mirel::host {
namespace {

class CallmuxServiceTest : public PipeDirFixture {
  protected:
    void SetUp() override {
        PipeDirFixture::SetUp();
        ASSERT_TRUE(WriteShippedChannelOption());
        std::string error;
        ASSERT_TRUE(adapter_.Start(error)) << error;
        win32::SetDeviceBackend(&backend_);
    }
    void TearDown() override {
        win32::SetDeviceBackend(nullptr);
        adapter_.Stop();
        PipeDirFixture::TearDown();
    }

    registry::TempRegistry registry_;
    KernelDeviceBackend backend_;
    UsbAdapterHost adapter_;
};

// A request that comes as soon as the pipe is served is answered: a
// call-manager library looks for a restarted vadov every 100 ms and asks for
// the node list at once. The service has its client of the driver's queue
// before it serves the pipe; it used to get it on its adapter thread, and a
// request that came first was dropped ("message not delivered to the
// adapter"), so the library waited 5 s for nothing. (A stress: the service
// is started again and again, each time asked at once.)
TEST_F(CallmuxServiceTest, ARequestAsSoonAsThePipeIsServedIsAnswered) {
    LogCapture log;
    char* name = NPipeMakeName(nullptr, "VADOV\\CALLMUX");
    ASSERT_NE(name, nullptr);
    for (uint32_t i = 1; i <= 20; ++i) {
        CallmuxService service;
        ASSERT_TRUE(service.Start());
        NPipe* pipe = NPipeCreate();
        ASSERT_NE(pipe, nullptr);
        ASSERT_TRUE(ConnectRetrying(pipe, name));
        uint8_t request[protocol::kCallmuxHeaderSize];
        protocol::CallmuxHeaderEncode(
            CallmuxHeader{CALLMUX_CMD_NODE_LIST, i, CALLMUX_KIND_REQUEST, 0, 0, 0, 0, 0}, request);
        uint32_t n = sizeof request;
        NPipeWrite(pipe, request, &n);
        ASSERT_EQ(n, sizeof request);
        // The reply's header, or the line of a request dropped. The
        // driver's notifications go to every client and may come first:
        // each is read past.
        const std::string dropped = "VADOV: CALLMUX: message not delivered to the adapter";
        const auto held_at_least = [&](uint32_t size) {
            return WaitUntilTrue([&] {
                uint32_t held = 0;
                NPipeGetReadCount(pipe, &held);
                return held >= size || log.Has(dropped);
            });
        };
        CallmuxHeader reply{};
        for (int notifications = 0;; ++notifications) {
            ASSERT_LT(notifications, 16) << "request " << i << ": no reply came";
            ASSERT_TRUE(held_at_least(protocol::kCallmuxHeaderSize));
            ASSERT_FALSE(log.Has(dropped)) << "request " << i << " was dropped";
            uint8_t head[protocol::kCallmuxHeaderSize];
            n = sizeof head;
            NPipePeek(pipe, head, &n);
            ASSERT_TRUE(protocol::CallmuxHeaderDecode(head, n, reply));
            if (reply.Kind != CALLMUX_KIND_NOTIFY) break;
            std::vector<uint8_t> notification(protocol::kCallmuxHeaderSize + reply.DataLen);
            ASSERT_TRUE(held_at_least(static_cast<uint32_t>(notification.size())));
            n = static_cast<uint32_t>(notification.size());
            NPipeRead(pipe, notification.data(), &n);
            ASSERT_EQ(n, notification.size());
        }
        EXPECT_EQ(reply.Cmd, CALLMUX_CMD_NODE_LIST);
        EXPECT_EQ(reply.Handle, i);
        EXPECT_EQ(reply.Kind, CALLMUX_KIND_REPLY);
        NPipeDisconnect(pipe);
        NPipeFree(pipe);
        service.Stop();
    }
    OsFree(name);
}

}  // namespace
}  // namespace mirel::host
