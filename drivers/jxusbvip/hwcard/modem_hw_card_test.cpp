#include "drivers/jxusbvip/hwcard/modem_hw_card.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
