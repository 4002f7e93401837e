// The link layer and the modem-side card it carries: the link operations
// without a partner, the client binding, the client's properties.
#include "drivers/jxusbvip/device/vusb_nt_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "platform/clock/wait_test_support.h"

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

// A modem client that, inside the card's notification, has the card's abort
// started on another thread, lets the card go (by its own close, or by the
// link's disconnect) once that abort has begun, and frees itself there, as
// a modem driver does.
class LettingGo final : public ModemClient {
  public:
    static constexpr ULONG kLetGo = 1;
    static constexpr ULONG kProbe = 2;
    LettingGo(VUsbNTDevice& card, bool byLink, std::function<void()> startAbort)
        : card_(card), byLink_(byLink), startAbort_(std::move(startAbort)) {}
    void Abort() override { ++aborts; }
    ULONG OnStart(ModemStartBlock*) override { return 0; }
    ULONG Notify(ULONG value, ULONG) override {
        if (value == kProbe) return 1;
        startAbort_();
        // The abort has begun once the card calls the client no more; it
        // then waits for this call.
        const bool aborting = mirel::testing::WaitUntil(
            "the abort", [this] { return card_.NotifyClient(kProbe) == 0; });
        const ULONG closed = byLink_ ? card_.OnDisconnect(nullptr) : table->Close();
        delete this;
        return aborting && closed == 0 ? 1 : 0;
    }
    ModemClientInterface* table = nullptr;
    int aborts = 0;

  private:
    VUsbNTDevice& card_;
    const bool byLink_;
    const std::function<void()> startAbort_;
};

// The close made inside the notification returns at once (the abort waits
// for that notification); the abort then calls nothing of the client it
// found bound, which has freed itself.
TEST(VUsbNTDevice, AClientLetGoInsideACallIsNotCalledByTheAbortThatWaitsForIt) {
    struct Case {
        const char* what;
        bool byLink;
    };
    for (const Case& c : {Case{"the client's close", false}, Case{"the link's disconnect", true}}) {
        SCOPED_TRACE(c.what);
        VUsbNTDevice card;
        mirel::testing::RoundPartner aborter([&card](int) { card.AbortClient(); });
        for (int round = 1; round <= 200; ++round) {
            auto* client =
                new LettingGo(card, c.byLink, [&aborter, round] { aborter.Start(round); });
            ASSERT_EQ(card.Open(client, &client->table), 0u);
            const ULONG notified = card.NotifyClient(LettingGo::kLetGo);
            ASSERT_TRUE(aborter.Done(round));
            ASSERT_EQ(notified, 1u) << "round " << round;
            ASSERT_EQ(card.IsClientFree(), 1u) << "round " << round;
        }
    }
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
