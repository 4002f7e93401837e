// The link layer and the modem-side card it carries: the link operations
// without a partner, the client binding, the client's properties.
#include "drivers/jxusbvip/device/vusb_nt_device.h"

#include <gtest/gtest.h>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"

namespace {

class Client final : public ModemClient {
  public:
    void Abort() override { ++aborts; }
    ULONG OnStart(ModemStartBlock*) override { return 0; }
    ULONG Notify(ULONG a, ULONG code) override { return (last = a << 8 | code), 1; }
    int aborts = 0;
    ULONG last = 0;
};

TEST(VUsbNTDevice, LinkOperationsWithoutPartner) {
    TestTraceLines trace;
    {
        VUsbNTDevice device;
        Client client;
        ModemClientInterface* table = nullptr;
        ASSERT_EQ(device.Open(&client, &table), 0u);
        EXPECT_EQ(table, static_cast<ModemClientInterface*>(&device));
        VUsbNTDevice stranger;
        EXPECT_EQ(device.OnDisconnect(&stranger), 0x1004u);
        EXPECT_TRUE(trace.Has("VUsbNTDevice: OnDisconnect failed!"));
        EXPECT_EQ(device.IsClientFree(), 1u);
        EXPECT_EQ(device.Connect(&stranger, &client), 0u);
        EXPECT_EQ(device.Partner(), nullptr);
        EXPECT_EQ(device.Disconnect(), 0x1004u);
    }
    // Once by the explicit Disconnect, once by each of the two destructions.
    EXPECT_EQ(trace.Count("VUsbNTDevice: Not linked. Disconnect command ignored."), 3u);
}

TEST(VUsbNTDevice, ModemClientBindingAndProperties) {
    VUsbNTDevice card;
    Client client;
    Client other;
    ModemClientInterface* table = nullptr;
    EXPECT_EQ(card.GetProp(125), 0x80000000u);  // on hook, caller ID off
    ASSERT_EQ(card.Open(&client, &table), 0u);
    EXPECT_EQ(card.Open(&other, &table), 0x1001u);
    EXPECT_EQ(table, nullptr);
    ModemClientInterface& t = card;
    struct Case {
        ULONG id, value, read;
    };
    const Case cases[] = {{6, 9, 3},        {6, static_cast<ULONG>(-2), 0},
                          {2, 0, 0},        {3, 1, 1},
                          {1, 1, 1},        {46, 0, 0},
                          {88, 0x10, 0x10}, {57, 7, 7},
                          {28, 5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        t.SetProp(c.id, c.value);
        EXPECT_EQ(t.GetProp(c.id), c.read);
    }
    t.SetProp(88, 0x01);
    EXPECT_EQ(t.GetProp(88), 0x11u);
    EXPECT_EQ(t.GetProp(125), 0x80000018u);  // off hook, caller ID on
    EXPECT_EQ(t.GetProp(15), 0x106u);
    EXPECT_EQ(t.GetProp(23), 2u);
    EXPECT_EQ(t.GetProp(133), static_cast<ULONG>(-18));
    EXPECT_EQ(card.NotifyClient(4), 1u);
    EXPECT_EQ(client.last, (4u << 8) | 2u);
    EXPECT_EQ(card.AbortClient(), 1u);
    EXPECT_EQ(client.aborts, 1);
    EXPECT_EQ(card.IsClientFree(), 1u);
    EXPECT_EQ(card.NotifyClient(4), 0u);
}

TEST(VUsbNTDevice, StartWithoutTransferBuffersIsRefused) {
    VUsbNTDevice card;
    ModemStartBlock block{};
    block.captureRate = block.playbackRate = 9600;
    block.capturePTC = block.playbackPTC = 96;
    EXPECT_EQ(card.Start(&block), 0x1004u);
    EXPECT_EQ(card.Enabled, 0u);
    EXPECT_EQ(card.Stop(), 0u);
}

}  // namespace
