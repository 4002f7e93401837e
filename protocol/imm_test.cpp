/*
 * Checks the IMM wire layout at literal offsets, a full round trip, and the refusal of lengths
 * other than 620.
 */
#include "protocol/imm.h"

#include <gtest/gtest.h>

#include <cstring>

namespace mirel::protocol {
namespace {

TEST(ImmTest, EncodesFieldsAtTheirOffsetsLittleEndian) {
    IMM imm = ImmZero();
    imm.Type = 0x01020304;
    imm.Message = 5;
    imm.Info = 0xA0B0C0D0;
    std::strcpy(imm.Str1, "5551234");
    std::strcpy(imm.Str2, "Alice");
    std::strcpy(imm.Str3, "12141530");
    imm.Data[0] = 0x11;
    // The last Data byte lands at 108 + 511 = 619, the final wire byte.
    imm.Data[511] = 0x22;
    uint8_t wire[kImmSize];
    ImmEncode(imm, wire);
    EXPECT_EQ(wire[0], 0x04);
    EXPECT_EQ(wire[3], 0x01);
    EXPECT_EQ(wire[4], 5);
    EXPECT_EQ(wire[8], 0xD0);
    EXPECT_EQ(wire[11], 0xA0);
    // Eight bytes cover the seven digits and the terminator.
    EXPECT_EQ(std::memcmp(wire + 12, "5551234", 8), 0);
    EXPECT_EQ(std::memcmp(wire + 44, "Alice", 6), 0);
    EXPECT_EQ(std::memcmp(wire + 76, "12141530", 9), 0);
    EXPECT_EQ(wire[108], 0x11);
    EXPECT_EQ(wire[619], 0x22);

    IMM back;
    ASSERT_TRUE(ImmDecode(wire, sizeof(wire), back));
    // Comparing whole structs is sound because the fields add up to 620 bytes, leaving no padding
    // with undefined content.
    EXPECT_EQ(std::memcmp(&back, &imm, sizeof(IMM)), 0);
}

TEST(ImmTest, RefusesAnyOtherLength) {
    uint8_t wire[kImmSize + 1] = {1};
    IMM imm;
    EXPECT_FALSE(ImmDecode(wire, kImmSize - 1, imm));
    EXPECT_FALSE(ImmDecode(wire, kImmSize + 1, imm));
    EXPECT_FALSE(ImmDecode(nullptr, kImmSize, imm));
    EXPECT_EQ(imm.Type, 0u);
}

}  // namespace
}  // namespace mirel::protocol
