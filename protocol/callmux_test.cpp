/*
 * Pins the 32-byte call-manager header to literal byte positions, then tries both length checks
 * and the block-size lookup at their limits.
 */
#include "protocol/callmux.h"

#include <gtest/gtest.h>

namespace mirel::protocol {
namespace {

TEST(CallmuxTest, EncodesEveryFieldAtItsOffset) {
    CallmuxHeader h{CALLMUX_CMD_NODE_PROPERTY, 0x11223344, CALLMUX_KIND_REPLY, 1, 2, 3, 4, 24};
    uint8_t wire[kCallmuxHeaderSize];
    CallmuxHeaderEncode(h, wire);
    EXPECT_EQ(wire[0], 3);
    // The low byte goes first: of 0x11223344, 0x44 lands at offset 4 and 0x11 at offset 7.
    EXPECT_EQ(wire[4], 0x44);
    EXPECT_EQ(wire[7], 0x11);
    EXPECT_EQ(wire[8], 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(wire[12 + 4 * i], i + 1);
    EXPECT_EQ(wire[28], 24);

    CallmuxHeader back;
    ASSERT_TRUE(CallmuxHeaderDecode(wire, sizeof(wire), back));
    EXPECT_EQ(back.Cmd, h.Cmd);
    EXPECT_EQ(back.Handle, h.Handle);
    EXPECT_EQ(back.Kind, h.Kind);
    EXPECT_EQ(back.P4, 4u);
    EXPECT_EQ(back.DataLen, 24u);
}

TEST(CallmuxTest, LengthChecks) {
    CallmuxHeader h;
    uint8_t wire[kCallmuxHeaderSize] = {};
    EXPECT_FALSE(CallmuxHeaderDecode(wire, 31, h));
    EXPECT_FALSE(CallmuxHeaderDecode(nullptr, 32, h));

    h.DataLen = 24;
    // 32 header bytes plus 24 of payload make exactly 56.
    EXPECT_TRUE(CallmuxPayloadFits(h, 56));
    EXPECT_FALSE(CallmuxPayloadFits(h, 55));
    h.DataLen = 0xFFFFFFFF;
    // In 32 bits, 0xFFFFFFFF + 32 would wrap to 31 and seem to fit.
    EXPECT_FALSE(CallmuxPayloadFits(h, 1024));
    EXPECT_FALSE(CallmuxPayloadFits(h, 10));
}

TEST(CallmuxTest, PropertyBlockSizes) {
    const size_t sizes[] = {176, 24, 72, 244, 24, 0};
    // Property 5 is the first number without a block.
    for (uint32_t p = 0; p < 6; ++p) EXPECT_EQ(CallmuxPropertyBlockSize(p), sizes[p]) << p;
}

}  // namespace
}  // namespace mirel::protocol
