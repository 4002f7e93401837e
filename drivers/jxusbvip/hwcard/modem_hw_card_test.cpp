#include "drivers/jxusbvip/hwcard/modem_hw_card.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock/wait_test_support.h"

namespace {

struct Client : ModemClient {
    void Abort() override { ++aborts; }
    ULONG OnStart(ModemStartBlock*) override { return 0; }
    ULONG Notify(ULONG, ULONG) override { return 0; }
    int aborts = 0;
};

TEST(ModemHWCardTest, PropertiesAsTheClientSeesThem) {
    cModemHWCard card(7);
    struct Step {
        ULONG setId;  // 0: none
        ULONG setValue;
        ULONG getId;
        ULONG expected;
    } steps[] = {
        {0, 0, 125, 0x80000000u},  // on hook, caller ID off
        {0, 0, 26, 7},             // the creation value
        {2, 0, 125, 0x80000008u},  // off hook
        {3, 1, 125, 0x80000018u},  // caller-ID relay
        {2, 1, 125, 0x80000010u},
        {6, 9, 6, 3},  // speaker volume clamped to 0..3
        {6, static_cast<ULONG>(-2), 6, 0},
        {88, 0x10, 88, 0x10},  // OR-ed flags
        {88, 0x01, 88, 0x11},
        {34, 4, 0, 0},  // a pulse digit
        {1, 1, 1, 1},
        {0, 0, 15, 0x106},
        {0, 0, 133, static_cast<ULONG>(-18)},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.setId << "=" << s.setValue << " get " << s.getId);
        if (s.setId != 0) card.SetProp(s.setId, s.setValue);
        if (s.getId != 0) {
            EXPECT_EQ(card.GetProp(s.getId), s.expected);
        }
    }
    EXPECT_EQ(card.pulseDigitActive, 1u);
    EXPECT_EQ(card.SetProp(34, static_cast<ULONG>(-1)), 0u);
    EXPECT_EQ(card.pulseDigitActive, 0u);
}

TEST(ModemHWCardTest, OneClientAtATimeAndAbortForgetsIt) {
    cModemHWCard card;
    Client first, second;
    ModemClientInterface* table = nullptr;
    EXPECT_EQ(card.Open(&first, &table), 0u);
    EXPECT_EQ(table, static_cast<ModemClientInterface*>(&card));
    EXPECT_EQ(card.Open(&second, &table), kModemClientBusy);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(card.IsClientFree(), 0u);
    // No transfer buffers on the plain card: its start is refused.
    ModemStartBlock block{};
    EXPECT_EQ(card.Start(&block), kModemRefused);
    card.AbortClient();
    EXPECT_EQ(first.aborts, 1);
    EXPECT_EQ(card.IsClientFree(), 1u);
    EXPECT_EQ(card.Open(&second, &table), 0u);
}

}  // namespace

// A client that frees itself once the card let it go, as a modem driver
// does, while the device's DPCs and the removal notify it from other
// threads: every notification runs on a live client.
struct SelfFreeingClient final : ModemClient {
    void Abort() override { ++aborts; }
    ULONG OnStart(ModemStartBlock*) override { return 0; }
    ULONG Notify(ULONG value, ULONG code) override {
        seen.push_back(value + code);  // touches the client's memory
        return 0;
    }
    std::vector<ULONG> seen;
    int aborts = 0;
};

TEST(ModemHWCardTest, NoNotificationOutlivesTheClientsCloseOrAbort) {
    struct Case {
        const char* what;
        bool abort;
    };
    for (const Case& c : {Case{"close", false}, Case{"abort", true}}) {
        SCOPED_TRACE(c.what);
        cModemHWCard card;
        std::atomic<bool> done{false};
        std::thread notifier([&] {
            while (!done.load()) card.NotifyClient(1);
        });
        for (int i = 0; i < 20000; ++i) {
            auto* client = new SelfFreeingClient;
            ModemClientInterface* table = nullptr;
            const ULONG opened = card.Open(client, &table);
            if (opened == 0 && c.abort) card.AbortClient();
            if (opened == 0 && !c.abort) table->Close();
            const bool free = card.IsClientFree() == 1;
            delete client;
            if (opened != 0 || !free) {
                ADD_FAILURE() << "round " << i << ": open " << opened << ", free " << free;
                break;
            }
        }
        done = true;
        notifier.join();
    }
}

// A client that closes from inside the card's call into it (the unsafe
// removal's notification, its abort): the close does not wait for the call
// it is made from.
TEST(ModemHWCardTest, AClientMayCloseFromInsideTheCardsCall) {
    struct Closing : ModemClient {
        void Abort() override { table->Close(); }
        ULONG OnStart(ModemStartBlock*) override { return 0; }
        ULONG Notify(ULONG, ULONG) override { return table->Close(); }
        ModemClientInterface* table = nullptr;
    };
    cModemHWCard card;
    Closing client;
    ASSERT_EQ(card.Open(&client, &client.table), 0u);
    EXPECT_EQ(card.NotifyClient(128), 0u);
    EXPECT_EQ(card.IsClientFree(), 1u);
    EXPECT_EQ(card.NotifyClient(128), 0u);  // nobody to tell
    ASSERT_EQ(card.Open(&client, &client.table), 0u);
    card.AbortClient();
    EXPECT_EQ(card.IsClientFree(), 1u);
}

// A client that closes from inside the card's notification while the card's
// abort, on another thread, waits for that notification, and frees itself
// once its close has returned; a third thread (the device's DPC) is inside a
// call into it meanwhile, which goes on until the close has begun. The close
// returns only once that call has ended, so no call runs on the freed client,
// and the abort calls nothing of it.
class ClosingBesideACall final : public ModemClient {
  public:
    static constexpr ULONG kHold = 1;
    static constexpr ULONG kClose = 2;
    static constexpr ULONG kProbe = 3;
    ClosingBesideACall(cModemHWCard& card, std::function<void()> startAbort)
        : card_(card), startAbort_(std::move(startAbort)) {}
    void Abort() override { ++aborts; }
    ULONG OnStart(ModemStartBlock*) override { return 0; }
    ULONG Notify(ULONG value, ULONG) override {
        if (value == kProbe) return 1;
        if (value == kHold) {
            held = true;
            const bool closing =
                mirel::testing::WaitUntil("the close", [this] { return closing_.load(); });
            ++calls;
            return closing ? 1 : 0;
        }
        startAbort_();
        // The abort has begun once the card calls the client no more; it
        // then waits for this call.
        const bool aborting = mirel::testing::WaitUntil(
            "the abort", [this] { return card_.NotifyClient(kProbe) == 0; });
        closing_ = true;
        const ULONG closed = table->Close();
        const bool ok = aborting && closed == 0;
        delete this;
        return ok ? 1 : 0;
    }
    ModemClientInterface* table = nullptr;
    std::atomic<bool> held{false};
    std::atomic<int> aborts{0};
    std::atomic<int> calls{0};

  private:
    cModemHWCard& card_;
    std::atomic<bool> closing_{false};
    const std::function<void()> startAbort_;
};

TEST(ModemHWCardTest, ACloseInsideACallAnAbortWaitsForOutlastsTheOtherThreadsCalls) {
    cModemHWCard card;
    mirel::testing::RoundPartner aborter([&card](int) { card.AbortClient(); });
    std::atomic<ULONG> heldCall{0};
    mirel::testing::RoundPartner dpc(
        [&card, &heldCall](int) { heldCall = card.NotifyClient(ClosingBesideACall::kHold); });
    for (int round = 1; round <= 200; ++round) {
        auto* client = new ClosingBesideACall(card, [&aborter, round] { aborter.Start(round); });
        ASSERT_EQ(card.Open(client, &client->table), 0u);
        dpc.Start(round);
        ASSERT_TRUE(
            mirel::testing::WaitUntil("the held call", [client] { return client->held.load(); }));
        const ULONG notified = card.NotifyClient(ClosingBesideACall::kClose);
        ASSERT_TRUE(aborter.Done(round));
        ASSERT_TRUE(dpc.Done(round));
        ASSERT_EQ(notified, 1u) << "round " << round;
        ASSERT_EQ(heldCall.load(), 1u) << "round " << round;
        ASSERT_EQ(card.IsClientFree(), 1u) << "round " << round;
    }
}
