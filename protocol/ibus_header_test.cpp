/*
 * Compares an encoded bus header with a literal 28-byte image, then decodes it again and tries a
 * buffer one byte short.
 */
#include "protocol/ibus_header.h"

#include <gtest/gtest.h>

namespace mirel::protocol {
namespace {

TEST(IBusHeaderTest, FieldsAreLittleEndianInOrder) {
    // 0x1C + 4 is 32, the header plus four data bytes, hence 0x20 in the first wire byte.
    iBusMessageHeader h{0x1C + 4, 0x03E80000, 3, 1, 8, 0xA0B0C0D0, 0x10};
    uint8_t wire[kIBusHeaderSize];
    IBusHeaderEncode(h, wire);
    const uint8_t expect[kIBusHeaderSize] = {0x20, 0,    0,    0,    0x00, 0x00, 0xE8, 0x03, 3, 0,
                                             0,    0,    1,    0,    0,    0,    8,    0,    0, 0,
                                             0xD0, 0xC0, 0xB0, 0xA0, 0x10, 0,    0,    0};
    for (size_t i = 0; i < kIBusHeaderSize; ++i) EXPECT_EQ(wire[i], expect[i]) << i;
    iBusMessageHeader back;
    ASSERT_TRUE(IBusHeaderDecode(wire, sizeof(wire), back));
    EXPECT_EQ(back.Size, h.Size);
    EXPECT_EQ(back.Address, h.Address);
    EXPECT_EQ(back.Param2, h.Param2);
    EXPECT_EQ(back.Param3, h.Param3);
    EXPECT_FALSE(IBusHeaderDecode(wire, kIBusHeaderSize - 1, back));
    // back was filled by the successful decode above, so a zero here proves the clearing.
    EXPECT_EQ(back.Size, 0u);
}

}  // namespace
}  // namespace mirel::protocol
