/*
 * Checks the request header's byte image and round trip, its refusal of short or null input, and
 * the rule that input and output lengths must both equal 32 + Length.
 */
#include "protocol/ioctl_request.h"

#include <gtest/gtest.h>

namespace mirel::protocol {
namespace {

TEST(IoctlRequestTest, EncodesEveryFieldAtItsOffset) {
    IoctlRequestHeader h = IoctlHeaderForSend(VOIPIO_REGISTER_CLIENT, 4, 1, 2, 3, 0xA1B2C3D4);
    EXPECT_EQ(h.Reserved, 0u);
    EXPECT_EQ(h.Status, -1);
    uint8_t wire[kIoctlHeaderSize];
    IoctlHeaderEncode(h, wire);
    // The code 0xF000000F appears low byte first, Length 4 follows, then the zero Reserved word
    // and four 0xFF bytes for Status -1.
    const uint8_t expect[kIoctlHeaderSize] = {
        0x0F, 0x00, 0x00, 0xF0, 4, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        1,    0,    0,    0,    2, 0, 0, 0, 3, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1};
    for (size_t i = 0; i < kIoctlHeaderSize; ++i) EXPECT_EQ(wire[i], expect[i]) << "byte " << i;

    IoctlRequestHeader back;
    ASSERT_TRUE(IoctlHeaderDecode(wire, sizeof(wire), back));
    EXPECT_EQ(back.Code, VOIPIO_REGISTER_CLIENT);
    EXPECT_EQ(back.Length, 4u);
    EXPECT_EQ(back.Status, -1);
    EXPECT_EQ(back.Param1, 1u);
    EXPECT_EQ(back.Param4, 0xA1B2C3D4u);
}

TEST(IoctlRequestTest, RefusesShortBuffersAndChecksBothLengths) {
    // The first byte is 1, so a decoder that read the code before checking the length would not
    // leave Code at 0.
    uint8_t wire[kIoctlHeaderSize] = {1};
    IoctlRequestHeader h;
    EXPECT_FALSE(IoctlHeaderDecode(wire, kIoctlHeaderSize - 1, h));
    EXPECT_FALSE(IoctlHeaderDecode(nullptr, kIoctlHeaderSize, h));
    EXPECT_EQ(h.Code, 0u);

    // 620 data bytes need 652 on both sides, and one byte less on either side fails. The last row
    // would pass if the sum wrapped to 31.
    struct Case {
        uint32_t length;
        size_t in, out;
        bool ok;
    } cases[] = {
        {620, 652, 652, true}, {620, 652, 651, false},      {620, 651, 652, false},
        {0, 32, 32, true},     {0xFFFFFFFF, 31, 31, false},
    };
    for (const Case& c : cases) {
        h = IoctlHeaderForSend(VOIPIO_SEND_MESSAGE, c.length);
        EXPECT_EQ(IoctlLengthsMatch(h, c.in, c.out), c.ok)
            << c.length << " " << c.in << " " << c.out;
    }
}

}  // namespace
}  // namespace mirel::protocol
