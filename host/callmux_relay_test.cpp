/*
 * Drives the relay directly, with no pipes or driver: messages built in memory go in through
 * FromClient and FromDriver, and the fixture's callback records what would have been sent to the
 * connections. One case follows handles through both directions and past a connection's removal,
 * the other walks the size and handle limits from both sides.
 */
#include "host/callmux_relay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/callmux.h"
#include "protocol/imm_codes.h"

namespace mirel::host {
namespace {

using mirel::protocol::kCallmuxHeaderSize;

struct Delivered {
    uint32_t connection;
    CallmuxHeader header;
    std::vector<uint8_t> data;
};

// Data bytes are 0x5A so that a copied payload can be told from the zeroed rest of a record; extra
// adds bytes that DataLen does not account for.
std::vector<uint8_t> Message(const CallmuxHeader& h, size_t extra = 0) {
    std::vector<uint8_t> m(kCallmuxHeaderSize + h.DataLen + extra, 0x5A);
    mirel::protocol::CallmuxHeaderEncode(h, m.data());
    return m;
}

// Only the header is written, so a payload announced by DataLen reads as zeros.
IMM FromMachine(const CallmuxHeader& h, uint32_t type = MSG_TYPE_API_SM) {
    IMM imm{};
    imm.Type = type;
    mirel::protocol::CallmuxHeaderEncode(h, imm.Data);
    return imm;
}

class CallmuxRelayTest : public ::testing::Test {
  protected:
    // The callback touches out_ only when a message is delivered, by which time the fixture is
    // complete, so out_ may be declared after the relay. It also checks that each delivery is
    // exactly header plus DataLen bytes.
    CallmuxRelay relay_{[this](uint32_t c, const uint8_t* m, size_t n) {
        Delivered d{c, {}, {}};
        ASSERT_TRUE(mirel::protocol::CallmuxHeaderDecode(m, n, d.header));
        ASSERT_EQ(n, kCallmuxHeaderSize + d.header.DataLen);
        d.data.assign(m + kCallmuxHeaderSize, m + n);
        out_.push_back(d);
    }};
    std::vector<Delivered> out_;
};

// Two connections using the same handle value: the driver sees two ids, and
// each reply goes back to its own connection with its own handle.
TEST_F(CallmuxRelayTest, HandlesAreMappedBothWays) {
    const uint32_t a = relay_.AddConnection(), b = relay_.AddConnection();
    IMM imm;
    // Handle 7 with 4 data bytes; the same bytes are sent for both connections.
    auto m = Message({0, 7, 0, 0, 0, 0, 0, 4});
    ASSERT_TRUE(relay_.FromClient(a, m.data(), m.size(), imm));
    EXPECT_EQ(imm.Type, MSG_TYPE_API_SM);
    CallmuxHeader toDriver;
    mirel::protocol::CallmuxHeaderDecode(imm.Data, sizeof imm.Data, toDriver);
    const uint32_t idA = toDriver.Handle;
    // The last of the 4 data bytes, at offset 32 + 3 = 35.
    EXPECT_EQ(imm.Data[kCallmuxHeaderSize + 3], 0x5A);
    ASSERT_TRUE(relay_.FromClient(b, m.data(), m.size(), imm));
    mirel::protocol::CallmuxHeaderDecode(imm.Data, sizeof imm.Data, toDriver);
    const uint32_t idB = toDriver.Handle;
    EXPECT_NE(idA, 0u);
    EXPECT_NE(idA, idB);
    EXPECT_EQ(relay_.MappedId(a, 7), idA);

    relay_.FromDriver(FromMachine({0, idB, CALLMUX_KIND_REPLY, 0, 0, 0, 0, 260}));
    relay_.FromDriver(FromMachine({12, 0, CALLMUX_KIND_NOTIFY, 0, 0, 0, 0, 0}));
    relay_.FromDriver(FromMachine({0, idA, CALLMUX_KIND_REPLY, 0, 0, 0, 0, 481}));  // too long
    relay_.FromDriver(FromMachine({0, idA, 0, 0, 0, 0, 0, 0}, MSG_TYPE_HW_EVENT));  // not ours
    // With a fresh relay the ids are 1 and 2, so their sum, 3, was never given out and the reply
    // is dropped.
    relay_.FromDriver(FromMachine({0, idA + idB, CALLMUX_KIND_REPLY, 0, 0, 0, 0, 0}));
    // One reply for b plus the notification once for a and once for b; the other three records
    // leave nothing.
    ASSERT_EQ(out_.size(), 3u);
    EXPECT_EQ(out_[0].connection, b);
    EXPECT_EQ(out_[0].header.Handle, 7u);
    EXPECT_EQ(out_[0].data.size(), 260u);
    EXPECT_EQ(out_[1].header.Cmd, 12u);  // a notification to every connection
    EXPECT_EQ(out_[2].header.Cmd, 12u);
    // Both connections got a copy; which came first is left open.
    EXPECT_NE(out_[1].connection, out_[2].connection);

    // Handle 0 (start and stop recording) stays 0; a gone connection's
    // replies are dropped.
    auto rec = Message({14, 0, CALLMUX_KIND_NOTIFY, 2, 0, 0, 0, 0});
    // The Kind here is NOTIFY although a client sends it: FromClient passes Kind on without
    // looking at it.
    ASSERT_TRUE(relay_.FromClient(a, rec.data(), rec.size(), imm));
    mirel::protocol::CallmuxHeaderDecode(imm.Data, sizeof imm.Data, toDriver);
    EXPECT_EQ(toDriver.Handle, 0u);
    EXPECT_EQ(toDriver.P1, 2u);
    relay_.RemoveConnection(a);
    out_.clear();
    // idA was valid until the removal, so this shows that the id was forgotten along with the
    // connection.
    relay_.FromDriver(FromMachine({0, idA, CALLMUX_KIND_REPLY, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(relay_.MappedId(a, 7), 0u);
}

TEST_F(CallmuxRelayTest, MessagesThatCannotBeCarriedAreRefused) {
    const uint32_t a = relay_.AddConnection();
    IMM imm;
    auto fits = Message({3, 1, CALLMUX_KIND_NOTIFY, 0, 0, 0, 0, 480});
    EXPECT_TRUE(relay_.FromClient(a, fits.data(), fits.size(), imm));
    // 32 + 480 = 512, so index 511 is the last byte of Data and the payload reaches it.
    EXPECT_EQ(imm.Data[511], 0x5A);
    auto big = Message({3, 1, CALLMUX_KIND_NOTIFY, 0, 0, 0, 0, 481});
    EXPECT_FALSE(relay_.FromClient(a, big.data(), big.size(), imm));
    // 37 bytes where the header accounts for 32 + 4 = 36.
    auto longer = Message({0, 1, 0, 0, 0, 0, 0, 4}, 1);  // more bytes than DataLen
    EXPECT_FALSE(relay_.FromClient(a, longer.data(), longer.size(), imm));
    EXPECT_FALSE(relay_.FromClient(a, fits.data(), 31, imm));               // a cut header
    // The message itself is good and its handle is nonzero, so it gets as far as the connection
    // lookup and fails there.
    EXPECT_FALSE(relay_.FromClient(a + 1, fits.data(), fits.size(), imm));  // unknown connection
    // At most 64 handles per connection.
    for (uint32_t h = 2; h <= kMaxHandlesPerConnection; ++h) {
        // Handle 1 was taken by the first message, and the refused ones took none, so handles 2 to
        // 64 bring the count to exactly 64.
        auto m = Message({0, h, 0, 0, 0, 0, 0, 0});
        ASSERT_TRUE(relay_.FromClient(a, m.data(), m.size(), imm)) << h;
    }
    // The 65th different handle; one already mapped would still be accepted, since the limit is
    // checked only for new ones.
    auto one_more = Message({0, 1000, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(relay_.FromClient(a, one_more.data(), one_more.size(), imm));
}

}  // namespace
}  // namespace mirel::host
