#include "common/softphone_type.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace {

// The check as polynomial division, written independently of the table
// form: the message bits times x^8, modulo x^8 + x^2 + x + 1 (0x107).
uint8_t CrcByDivision(const uint8_t* bytes, size_t count) {
    uint32_t remainder = 0;
    for (size_t i = 0; i < count; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            remainder = (remainder << 1) | ((bytes[i] >> bit) & 1u);
            if (remainder & 0x100) remainder ^= 0x107;
        }
    }
    for (int bit = 0; bit < 8; ++bit) {  // the eight zero bits of x^8
        remainder <<= 1;
        if (remainder & 0x100) remainder ^= 0x107;
    }
    return static_cast<uint8_t>(remainder);
}

std::array<uint8_t, 8> Value(uint32_t slots) {
    std::array<uint8_t, 8> v = {static_cast<uint8_t>(slots), static_cast<uint8_t>(slots >> 8),
                                static_cast<uint8_t>(slots >> 16),
                                static_cast<uint8_t>(slots >> 24)};
    v[4] = CrcByDivision(v.data(), 4);
    return v;
}

uint32_t SlotWord(const std::array<uint8_t, 8>& v) {
    return v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<uint32_t>(v[3]) << 24);
}

TEST(SoftPhoneType, CheckIsCrc8WithPolynomial7) {
    // The catalogue check value of this CRC (CRC-8, poly 0x07, init 0).
    const char digits[] = "123456789";
    EXPECT_EQ(SoftPhoneTypeCheck(reinterpret_cast<const uint8_t*>(digits), 9), 0xF4);
    std::mt19937 random(7);
    for (int n = 0; n < 200; ++n) {
        uint8_t bytes[8];
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        size_t count = n % 9;
        EXPECT_EQ(SoftPhoneTypeCheck(bytes, count), CrcByDivision(bytes, count));
        // Any value followed by its check and zero bytes checks to 0.
        uint8_t full[8] = {bytes[0], bytes[1], bytes[2], bytes[3], 0, 0, 0, 0};
        full[4] = SoftPhoneTypeCheck(full, 4);
        EXPECT_EQ(SoftPhoneTypeCheck(full, 8), 0);
        EXPECT_TRUE(CSoftPhoneTypeMask(full).IsValid());
    }
}

TEST(SoftPhoneType, SelectionAndSupport) {
    auto only_slot0 = Value(0xC0000000);
    EXPECT_TRUE(CSoftPhoneTypeMask(only_slot0.data()).IsValid());
    EXPECT_EQ(CSoftPhoneTypeMask(only_slot0.data()).GetSelected(), 0u);
    auto supported_only = Value(0x40000000);
    EXPECT_EQ(CSoftPhoneTypeMask(supported_only.data()).GetSelected(), SOFTPHONE_INDEX_NONE);
    // Slot 11 and above are never reported.
    auto slot12 = Value(0x3u << (30 - 24));
    EXPECT_EQ(CSoftPhoneTypeMask(slot12.data()).GetSelected(), SOFTPHONE_INDEX_NONE);

    // Slots 0 and 3 supported, 0 selected; select 3.
    auto v = Value(0xC0000000 | (1u << (30 - 6)));
    CSoftPhoneTypeMask mask(v.data());
    mask.Select(3);
    EXPECT_EQ(SlotWord(v), 0x40000000u | (3u << (30 - 6)));
    EXPECT_TRUE(mask.IsSupported(0));
    EXPECT_TRUE(mask.IsSupported(3));
    EXPECT_EQ(mask.GetSelected(), 3u);
    EXPECT_TRUE(mask.IsValid());
    EXPECT_EQ(v[4], CrcByDivision(v.data(), 4));

    mask.ClearSupported(3);  // the selected bit stays, so 3 is no longer chosen
    EXPECT_FALSE(mask.IsSupported(3));
    EXPECT_EQ(mask.GetSelected(), SOFTPHONE_INDEX_NONE);
    EXPECT_TRUE(mask.IsValid());
    mask.SetSupported(8);
    EXPECT_TRUE(mask.IsSupported(8));
    EXPECT_TRUE(mask.IsValid());
    mask.Select(99);  // no such slot: nothing changes
    EXPECT_TRUE(mask.IsValid());
    EXPECT_FALSE(mask.IsSupported(16));

    auto bad = Value(0xC0000000);
    bad[5] = 1;  // bytes 5-7 must be 0
    EXPECT_FALSE(CSoftPhoneTypeMask(bad.data()).IsValid());
    bad = Value(0xC0000000);
    bad[4] ^= 0x01;
    EXPECT_FALSE(CSoftPhoneTypeMask(bad.data()).IsValid());
    EXPECT_FALSE(CSoftPhoneTypeMask(nullptr).IsValid());
    EXPECT_EQ(CSoftPhoneTypeMask(nullptr).GetSelected(), SOFTPHONE_INDEX_NONE);
}

// A choice written over a damaged value (the check byte and bytes 5-7
// wrong, as a hand-edited settings file leaves them) makes a sound one.
TEST(SoftPhoneType, ASelectionMendsADamagedValue) {
    std::array<uint8_t, 8> damaged = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01, 0x02, 0x03};
    CSoftPhoneTypeMask mask(damaged.data());
    ASSERT_FALSE(mask.IsValid());
    mask.Select(4);
    EXPECT_TRUE(mask.IsValid());
    EXPECT_EQ(mask.GetSelected(), 4u);
    // Every slot stays supported, slot 4 alone selected.
    EXPECT_EQ(damaged, Value(0x55555555u | 3u << (30 - 8)));
}

}  // namespace
