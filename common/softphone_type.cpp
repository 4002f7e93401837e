/*
 * Keeps the selected and supported bits of the softphone slots in an eight-byte value it does not
 * own. Changes read the slot word, alter bits and pass through StoreSlots, which renews the check
 * byte; null is caught before the word is touched.
 */
#include "common/softphone_type.h"

#include <array>

#include "protocol/le.h"

namespace {

// Bits 31, 29, ... 1: the selected bit of all 16 slots.
constexpr uint32_t kSelectedBits = 0xAAAAAAAAu;

// Entry i is the check of the single byte i. Entry 1 is 0x07: seven shifts reach 0x80, the eighth
// drops that bit and applies the polynomial.
constexpr std::array<uint8_t, 256> MakeCrcTable() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kCrcTable = MakeCrcTable();

// Needs i below 16, or the shift count wraps; slot 3 gives bit 25.
constexpr uint32_t SelectedBit(DWORD i) {
    return 1u << (31 - 2 * i);
}
constexpr uint32_t SupportedBit(DWORD i) {
    return 1u << (30 - 2 * i);
}

}  // namespace

uint8_t SoftPhoneTypeCheck(const uint8_t* bytes, size_t count) {
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i) crc = kCrcTable[crc ^ bytes[i]];
    return crc;
}

uint32_t CSoftPhoneTypeMask::Slots() const {
    return mirel::le::Get32(m_pValue);
}

void CSoftPhoneTypeMask::StoreSlots(uint32_t slots) {
    mirel::le::Put32(m_pValue, slots);
    // Must follow Put32, since it reads the bytes just stored.
    m_pValue[SOFTPHONE_TYPE_CHECK_OFFSET] = SoftPhoneTypeCheck(m_pValue, 4);
    // The bytes after the check are 0 in every value written, so that a
    // change written over a damaged value makes a sound one.
    for (size_t i = SOFTPHONE_TYPE_CHECK_OFFSET + 1; i < SOFTPHONE_TYPE_SIZE; ++i) m_pValue[i] = 0;
}

BOOL CSoftPhoneTypeMask::IsValid() const {
    if (m_pValue == nullptr) return FALSE;
    return SoftPhoneTypeCheck(m_pValue, SOFTPHONE_TYPE_SIZE) == 0;
}

DWORD CSoftPhoneTypeMask::GetSelected() const {
    if (m_pValue == nullptr) return SOFTPHONE_INDEX_NONE;
    uint32_t slots = Slots();
    // The lowest slot wins when several have both bits.
    for (DWORD i = 0; i < SOFTPHONE_INDEX_NONE; ++i) {
        uint32_t both = SelectedBit(i) | SupportedBit(i);
        if ((slots & both) == both) return i;
    }
    return SOFTPHONE_INDEX_NONE;
}

void CSoftPhoneTypeMask::Select(DWORD i) {
    if (m_pValue == nullptr || i >= SOFTPHONE_SLOTS) return;
    // 0xC1000000 with slot 3 chosen becomes 0x43000000: slot 0 stays supported.
    StoreSlots((Slots() & ~kSelectedBits) | SelectedBit(i) | SupportedBit(i));
}

void CSoftPhoneTypeMask::SetSupported(DWORD i) {
    if (m_pValue == nullptr || i >= SOFTPHONE_SLOTS) return;
    StoreSlots(Slots() | SupportedBit(i));
}

void CSoftPhoneTypeMask::ClearSupported(DWORD i) {
    if (m_pValue == nullptr || i >= SOFTPHONE_SLOTS) return;
    StoreSlots(Slots() & ~SupportedBit(i));
}

BOOL CSoftPhoneTypeMask::IsSupported(DWORD i) const {
    if (m_pValue == nullptr || i >= SOFTPHONE_SLOTS) return FALSE;
    return (Slots() & SupportedBit(i)) ? TRUE : FALSE;
}
