// The programs' device requests and recorder functions against the recorder
// agent driver, reached through the device requests of the kernel host.
#include "common/rec_agent_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ioctl_device.h"
#include "common/log.h"
#include "common/os_layer.h"
#include "common/registry.h"
#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"
#include "drivers/MrlRecAgent/rec_agent_test_handle.h"
#include "host/device_endpoint.h"
#include "host/kernel_device_backend.h"
#include "platform/kernel/device.h"
#include "platform/win32/device_io.h"
#include "platform/win32/registry_test_support.h"
#include "platform/winbase/scoped_env_test_support.h"
#include "protocol/rec_agent.h"

namespace {

// The host's back end, counting the opens.
class CountingBackend final : public mirel::win32::DeviceBackend {
  public:
    // Counts before forwarding, so an open that fails is counted as well.
    std::unique_ptr<mirel::win32::DeviceConnection> Open(const std::string& name,
                                                         DWORD* error) override {
        ++opens;
        return inner.Open(name, error);
    }
    mirel::host::KernelDeviceBackend inner;
    int opens = 0;
};

class RecAgentDeviceTest : public ::testing::Test {
  protected:
    // The driver is loaded first, so the device exists by the time the back end can be asked for
    // it. TearDown goes the other way: handle, back end, driver.
    void SetUp() override {
        ASSERT_EQ(mirel::kernel::LoadDriver(u"\\Driver\\MrlRecAgent", MrlRecAgentDriverEntry,
                                            nullptr, &driver_),
                  STATUS_SUCCESS);
        mirel::win32::SetDeviceBackend(&backend_);
    }
    void TearDown() override {
        // RecAgentDevice() is a static that outlives each test, so users left by a test that
        // stopped at a failed ASSERT are given back here until the device is gone.
        while (RecAgentDevice().IsPresent() && RecAgentClose() && RecAgentDevice().IsPresent()) {
        }
        RecAgentDevice().SetDeviceName("", FALSE);
        mirel::win32::SetDeviceBackend(nullptr);
        EXPECT_EQ(mirel::kernel::UnloadDriver(driver_), STATUS_SUCCESS);
    }

    mirel::registry::TempRegistry registry_;
    CountingBackend backend_;
    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(RecAgentDeviceTest, DeviceNamesPresenceAndRequests) {
    CIoctlDevice none("", FALSE, IOCTL_DEVICE_REQUEST);
    EXPECT_EQ(none.GetDeviceName(), "\\\\.\\");
    EXPECT_FALSE(none.IsPresent());
    EXPECT_EQ(none.RequestFixed(RECAGENT_CLOSE_CLIENT, nullptr, 0), -1);
    CIoctlDevice absent("NOSUCHDEV", FALSE, IOCTL_DEVICE_REQUEST);
    EXPECT_FALSE(absent.IsPresent());
    EXPECT_EQ(absent.RequestFixed(RECAGENT_CLOSE_CLIENT, nullptr, 0), -1);

    // The same name twice with keepOpen opens the device once.
    backend_.opens = 0;
    CIoctlDevice device("mrlrecagentDevice0", TRUE, IOCTL_DEVICE_REQUEST);
    device.SetDeviceName("mrlrecagentDevice0", TRUE);
    EXPECT_EQ(backend_.opens, 1);
    EXPECT_TRUE(device.IsPresent());
    // IsPresent answers from the kept handle, so the count does not move.
    EXPECT_EQ(backend_.opens, 1);

    // A null buffer sends Length 0. A request the driver refuses (client 9
    // does not exist) copies nothing back: Status stays -1.
    EXPECT_EQ(device.RequestFixed(RECAGENT_CLOSE_CLIENT, nullptr, 0, 9), -1);
    // A reply without data leaves the buffer null.
    void* buffer = nullptr;
    // Request uses both variables in both directions: length 0 and a null buffer go in, and the
    // reply sets what comes out.
    DWORD length = 0;
    EXPECT_EQ(device.Request(RECAGENT_LOG_TEXT, &length, &buffer), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);

    // Without keepOpen every request opens for itself.
    device.SetDeviceName("mrlrecagentDevice0", FALSE);
    // Read after the rename, so an open made by SetDeviceName itself is not counted; only the one
    // made by the request below is.
    const int before = backend_.opens;
    char text[] = "one";
    EXPECT_EQ(device.RequestFixed(RECAGENT_LOG_TEXT, text, sizeof text), 0);
    EXPECT_EQ(backend_.opens, before + 1);
}

// Runs the handle-based functions over one object: created without a name it has no device, and
// naming it later makes the same handle usable. The client number travels as the first of the four
// trailing parameters.
TEST_F(RecAgentDeviceTest, TheFlatFormCarriesTheDriversStatus) {
    IOCTL_DEVICE none = IoctlDeviceCreate(nullptr, FALSE, IOCTL_DEVICE_REQUEST);
    EXPECT_FALSE(IoctlDeviceIsPresent(none));
    DWORD length = 0;
    void* buffer = nullptr;
    EXPECT_EQ(IoctlDeviceRequest(none, RECAGENT_LOG_TEXT, &length, &buffer, 0, 0, 0, 0), -1);
    IoctlDeviceSetName(none, "mrlrecagentDevice0", TRUE);
    EXPECT_TRUE(IoctlDeviceIsPresent(none));
    // A refused request is not reported as success.
    EXPECT_EQ(IoctlDeviceRequest(none, RECAGENT_CLOSE_CLIENT, &length, &buffer, 9, 0, 0, 0), -1);
    char text[] = "flat";
    buffer = text;
    // The length goes in as 5, "flat" and its NUL, and comes back as 0 because the reply to a log
    // text has no data.
    length = sizeof text;
    EXPECT_EQ(IoctlDeviceRequest(none, RECAGENT_LOG_TEXT, &length, &buffer, 0, 0, 0, 0), 0);
    EXPECT_EQ(length, 0u);
    IoctlDeviceSetName(none, "", FALSE);
    EXPECT_FALSE(IoctlDeviceIsPresent(none));
    IoctlDeviceFree(none);
    // Both functions accept a null handle, which counts as a device that is not there.
    EXPECT_FALSE(IoctlDeviceIsPresent(nullptr));
    IoctlDeviceFree(nullptr);
}

TEST_F(RecAgentDeviceTest, UseCountClientsLogTextAndReads) {
    // Starts at 7 so that the -1 seen below must have been written by the failing call.
    int client = 7;
    EXPECT_FALSE(RecAgentOpenClient(&client, nullptr));  // no device yet
    EXPECT_EQ(client, -1);
    // Opened twice on purpose; the end of the test closes twice and looks at the device after
    // each.
    ASSERT_TRUE(RecAgentOpen());
    ASSERT_TRUE(RecAgentOpen());
    RecAgentFilter filter =
        mirel::protocol::RecAgentFilterOf(0, std::vector<const char*>{"TRACE"}.data(), 1);
    ASSERT_TRUE(RecAgentOpenClient(&client, &filter));
    // SetUp loads the driver anew for each test, so the first client gets index 0.
    EXPECT_EQ(client, 0);
    ASSERT_EQ(RecAgentDevice().RequestFixed(RECAGENT_ENABLE_CLIENT, nullptr, 0, client), 0);
    ASSERT_TRUE(RecAgentLog("hello recorder"));

    std::vector<uint8_t> room(4096);
    // Holds the room on the way in and the bytes read on the way out, so it must be set before
    // each read.
    DWORD length = static_cast<DWORD>(room.size());
    ASSERT_TRUE(RecAgentRead(client, room.data(), &length));
    ASSERT_GT(length, 0u);
    const uint8_t* p = room.data();
    size_t left = length;
    RecAgentRecordHeader h;
    const uint8_t* data = nullptr;
    ASSERT_TRUE(mirel::protocol::RecAgentNextRecord(p, left, h, data));
    EXPECT_TRUE(mirel::protocol::RecAgentNameIs(h, "TRACE"));
    // DataLength is 14 here, the characters of "hello recorder", although RecAgentLog sent 15
    // bytes with the NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), h.DataLength), "hello recorder");
    // Client -1 is refused before the driver is asked, and the length left over from the good read
    // is reset to 0.
    EXPECT_FALSE(RecAgentRead(-1, room.data(), &length));
    EXPECT_EQ(length, 0u);

    EXPECT_TRUE(RecAgentCloseClient(client));
    EXPECT_FALSE(RecAgentCloseClient(-1));
    // Two opens and one close leave the device open; the second closes it.
    EXPECT_TRUE(RecAgentClose());
    EXPECT_TRUE(RecAgentDevice().IsPresent());
    EXPECT_TRUE(RecAgentClose());
    EXPECT_FALSE(RecAgentDevice().IsPresent());
}

// The reader has its own client, opened and enabled before the log starts, so it sees the log's
// very first line. The log opens and closes the shared device by itself.
TEST_F(RecAgentDeviceTest, TheLogsRecorderSinkSendsItsLinesAsTrace) {
    mirel::recagent::RecAgentTestHandle reader;
    const int client = reader.OpenClient(0, {"TRACE"});
    ASSERT_GE(client, 0);
    ASSERT_EQ(reader.Command(RECAGENT_ENABLE_CLIENT, static_cast<uint32_t>(client)), 0);
    // Written before the first LogMessage, which is the call that starts the log.
    CRegistry(HKEY_LOCAL_MACHINE, "Software\\Quarnel\\Ostrel").WriteDword("DebugType", 4);
    LogModuleName = "MirelAgent";
    LogMessage("IOMAN: Phase: %d => %d", 1, 2);
    LogClose();
    // The module name is a global and would otherwise carry over into later tests.
    LogModuleName = "";
    std::vector<std::string> lines;
    for (const auto& r : reader.Read(client, 4096)) lines.push_back(r.data);
    // The log puts its own start line first. Both lines get the module name in braces, and the
    // message gets a newline at its end.
    EXPECT_EQ(lines, (std::vector<std::string>{"{MirelAgent} Log Started Succesfully!",
                                               "{MirelAgent} IOMAN: Phase: 1 => 2\n"}));
    EXPECT_FALSE(RecAgentDevice().IsPresent());  // the log's use ended with it
}

// Through the kernel host's device endpoint, as another process reaches it:
// a request the driver refuses is the driver's answer; a host that goes away
// takes the kept handle with it, and a reopen finds the device once a host
// serves it again.
TEST_F(RecAgentDeviceTest, AKeptHandleSaysWhenItsHostWentAndReopens) {
    char tmpl[] = "/tmp/mirel-recagent-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    mirel::win32::testing::ScopedEnv pipes("MIREL_PIPE_DIR", dir);
    // Takes away the in-process back end set by SetUp, so that the device below has to go through
    // the endpoint. The endpoint itself serves the inner back end.
    mirel::win32::SetDeviceBackend(nullptr);
    auto host = std::make_unique<mirel::host::DeviceEndpoint>(backend_.inner);
    ASSERT_TRUE(host->Start());
    CIoctlDevice device("mrlrecagentDevice0", TRUE, IOCTL_DEVICE_REQUEST);
    ASSERT_TRUE(device.IsPresent());
    char text[] = "one";
    EXPECT_EQ(device.RequestFixed(RECAGENT_LOG_TEXT, text, sizeof text), 0);
    EXPECT_EQ(device.LastError(), 0u);
    EXPECT_EQ(device.RequestFixed(RECAGENT_CLOSE_CLIENT, nullptr, 0, 9), -1);
    EXPECT_NE(device.LastError(), 0u);
    // A refusal sets an error, but not the one for a lost host, so a caller can tell the driver's
    // no from a connection that is gone.
    EXPECT_NE(device.LastError(), ERROR_DEVICE_NOT_CONNECTED);

    host->Stop();
    host.reset();
    // The first request after the stop finds the connection lost. The second reports an invalid
    // handle instead, so the lost-host error is seen once and has to be acted on then.
    EXPECT_EQ(device.RequestFixed(RECAGENT_LOG_TEXT, text, sizeof text), -1);
    EXPECT_EQ(device.LastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(device.RequestFixed(RECAGENT_LOG_TEXT, text, sizeof text), -1);
    EXPECT_EQ(device.LastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // With no host serving, the reopen fails and requests keep failing; the same object succeeds
    // below once a new host has started.
    EXPECT_FALSE(device.Reopen());
    EXPECT_EQ(device.RequestFixed(RECAGENT_LOG_TEXT, text, sizeof text), -1);
    EXPECT_NE(device.LastError(), 0u);

    host = std::make_unique<mirel::host::DeviceEndpoint>(backend_.inner);
    ASSERT_TRUE(host->Start());
    EXPECT_TRUE(device.Reopen());
    EXPECT_EQ(device.RequestFixed(RECAGENT_LOG_TEXT, text, sizeof text), 0);
    EXPECT_EQ(device.LastError(), 0u);
    // The kept handle is given up while its host still runs.
    device.SetDeviceName("", FALSE);
    host->Stop();
    // Puts back the fixture's back end, which this test removed at its start.
    mirel::win32::SetDeviceBackend(&backend_);
    ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

// Both lookups fail at the open itself: the helper returns FALSE without building a request, and
// the VXD name gives a device that is not present even with a kept handle asked for.
TEST_F(RecAgentDeviceTest, TheLoaderAndTheVxdAreNotOnThisSystem) {
    EXPECT_FALSE(WdmHelperLoadDriver("RecAgent"));
    CIoctlDevice vxd("RecAgent.VXD", TRUE, IOCTL_DEVICE_REQUEST);
    EXPECT_FALSE(vxd.IsPresent());
}

}  // namespace
