// The monitor device with two adapters on the simulated bus: it exists only
// while an adapter is registered, requests go to the lowest slot, the length
// rule, and a connect the first adapter refuses goes to the second.
#include "drivers/jxusbvip/device/monitor_device.h"

#include <gtest/gtest.h>

#include <vector>

#include "drivers/jxusbvip/device/device_request_sender.h"
#include "drivers/jxusbvip/device/testing/usb_driver_test_world.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace {

namespace le = mirel::le;

// Serves the connect test, where only a client's address matters: the test checks which adapter
// holds which client, so the callbacks do nothing or return 0.
struct NoClient : ModemClient {
    void Abort() override {}
    ULONG OnStart(ModemStartBlock*) override { return 0; }
    ULONG Notify(ULONG, ULONG) override { return 0; }
};

class MonitorDeviceTest : public UsbDriverWorld {
  protected:
    // Gives each adapter its own alternate setting, 1 for slot 0 and 2 for slot 1, so that a test
    // can tell from an answer which adapter served it. The options go in before Load().
    void TwoAdapters() {
        SetOption(0, u"Alt", 1);
        SetOption(1, u"Alt", 2);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        Plug(&NewAdapter());
        Plug(&NewAdapter());
        ASSERT_NE(Device(0), nullptr);
        ASSERT_NE(Device(1), nullptr);
    }
    static PDEVICE_OBJECT Monitor() { return mirel::kernel::FindDevice(kMonitorDeviceName); }
    // CTL_GET_INFO 4 through the monitor: the alternate setting of the
    // adapter that answered; the request's status in *status.
    static ULONG AlternateSetting(NTSTATUS* status) {
        // The 36 bytes are the header and a four-byte answer, which is read back at offset 32.
        std::vector<UCHAR> b(36, 0);
        mirel::protocol::IoctlHeaderEncode(mirel::protocol::IoctlHeaderForSend(257, 4, 4),
                                           b.data());
        const IO_STATUS_BLOCK s = SendDeviceRequest(Monitor(), IRP_MJ_DEVICE_CONTROL,
                                                    IOCTL_DEVICE_REQUEST, b.data(), 36, 36);
        // Two statuses come back: the IRP's own, which has to be success here, and the one in the
        // header at offset 12, which is left to the caller to check.
        EXPECT_EQ(s.Status, STATUS_SUCCESS);
        EXPECT_EQ(s.Information, 36u);
        *status = static_cast<NTSTATUS>(le::Get32(b.data() + 12));
        return le::Get32(b.data() + 32);
    }
};

TEST_F(MonitorDeviceTest, ExistsWhileAnAdapterIsRegisteredAndServesTheLowestSlot) {
    TwoAdapters();
    // The adapters' workers registered them as they started; the test takes
    // the registrations over.
    EXPECT_NE(Monitor(), nullptr);
    MonitorDevice::Unregister(Device(0));
    MonitorDevice::Unregister(Device(1));
    EXPECT_EQ(Monitor(), nullptr);
    MonitorDevice::Register(Device(0));
    MonitorDevice::Register(Device(1));
    // A repeated registration takes no further slot, hence the null Slot(2), and is not counted:
    // one Unregister() for each adapter below is enough to remove the device.
    MonitorDevice::Register(Device(0));
    ASSERT_NE(Monitor(), nullptr);
    MonitorDevice* monitor = MonitorDevice::Current();
    EXPECT_EQ(monitor->Slot(0), Device(0));
    EXPECT_EQ(monitor->Slot(1), Device(1));
    EXPECT_EQ(monitor->Slot(2), nullptr);

    NTSTATUS status = 0;
    EXPECT_EQ(AlternateSetting(&status), 1u);
    EXPECT_EQ(status, STATUS_SUCCESS);
    MonitorDevice::Unregister(Device(0));
    EXPECT_EQ(AlternateSetting(&status), 2u);
    MonitorDevice::Unregister(Device(1));
    EXPECT_EQ(Monitor(), nullptr);
    EXPECT_EQ(MonitorDevice::Current(), nullptr);
    // Registered again, it comes back.
    MonitorDevice::Register(Device(1));
    EXPECT_NE(Monitor(), nullptr);
}

TEST_F(MonitorDeviceTest, RequestsOfTheWrongLengthComeBackWithLengthAndStatusSet) {
    TwoAdapters();
    MonitorDevice::Register(Device(0));
    std::vector<UCHAR> b(37, 0);
    mirel::protocol::IoctlHeaderEncode(mirel::protocol::IoctlHeaderForSend(257, 4, 4), b.data());
    TestTraceLines trace;
    const IO_STATUS_BLOCK s =
        SendDeviceRequest(Monitor(), IRP_MJ_DEVICE_CONTROL, IOCTL_DEVICE_REQUEST, b.data(), 37, 37);
    EXPECT_EQ(s.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s.Information, 37u);
    // The refusal is written into the header as well: length 0 at offset 4 and the status at
    // offset 12, while Information still reports all 37 bytes.
    EXPECT_EQ(le::Get32(b.data() + 4), 0u);
    EXPECT_EQ(static_cast<NTSTATUS>(le::Get32(b.data() + 12)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.Has("MonitorDevice: Storage problem!"));
    // The same 37 bytes succeed under this control code, so the length rule is not applied to it.
    EXPECT_EQ(
        SendDeviceRequest(Monitor(), IRP_MJ_DEVICE_CONTROL, 0x222004, b.data(), 37, 37).Status,
        STATUS_SUCCESS);
}

TEST_F(MonitorDeviceTest, ConnectGoesToTheFirstAdapterThatAccepts) {
    TwoAdapters();
    MonitorDevice::Register(Device(0));
    MonitorDevice::Register(Device(1));
    NoClient first, second, third;
    ModemClientInterface* table = nullptr;
    // Opening the first adapter directly occupies it, which is what makes it refuse the connect
    // below.
    ASSERT_EQ(Device(0)->Open(&first, &table), 0u);

    void* word = &second;
    IO_STATUS_BLOCK s =
        SendDeviceRequest(Monitor(), IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_MODEM_CONNECT,
                          &word, sizeof word, sizeof word);
    EXPECT_EQ(s.Status, STATUS_SUCCESS);
    EXPECT_EQ(s.Information, sizeof word);
    // The word went in as the client's address and comes back as the adapter's interface. The
    // inner cast matters: a base class pointer can differ in value from the device pointer.
    EXPECT_EQ(word, static_cast<void*>(static_cast<ModemClientInterface*>(Device(1))));
    EXPECT_EQ(Device(1)->Client, &second);

    word = &third;
    TestTraceLines trace;
    s = SendDeviceRequest(Monitor(), IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_MODEM_CONNECT,
                          &word, sizeof word, sizeof word);
    EXPECT_EQ(s.Status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(trace.Has("Connect failed..."));
    // An internal control code other than the connect fails too, whatever the word holds by now.
    EXPECT_EQ(SendDeviceRequest(Monitor(), IRP_MJ_INTERNAL_DEVICE_CONTROL, 0x222044, &word,
                                sizeof word, sizeof word)
                  .Status,
              STATUS_UNSUCCESSFUL);
    // The clients close before they go (an adapter that goes tells its client).
    Device(0)->Close();
    Device(1)->Close();
}

}  // namespace
