// SoftPhoneType: the 8-byte registry value (REG_BINARY under Config\General)
// that records which softphones the installation supports and which one the
// agent drives.
//
//   offset 0  u32 little-endian  16 two-bit slots: slot i uses bit 31 - 2i
//                                (selected) and bit 30 - 2i (supported)
//   offset 4  u8                 check byte over bytes 0-3
//   offset 5  3 bytes            0
//
// The check is CRC-8 with polynomial 0x07, initial value 0, no final XOR,
// most significant bit first: run over all eight bytes of a valid value it
// gives 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winbase/windows_types.h"

constexpr size_t SOFTPHONE_TYPE_SIZE = 8;
constexpr size_t SOFTPHONE_TYPE_CHECK_OFFSET = 4;
constexpr DWORD SOFTPHONE_SLOTS = 16;
// The index that means no softphone; slots from here on are never reported.
constexpr DWORD SOFTPHONE_INDEX_NONE = 11;

// CRC-8 (polynomial 0x07, initial 0) of count bytes.
uint8_t SoftPhoneTypeCheck(const uint8_t* bytes, size_t count);

// An accessor of a SoftPhoneType buffer of SOFTPHONE_TYPE_SIZE bytes; it owns
// nothing. Slot numbers at or above SOFTPHONE_SLOTS are ignored.
class CSoftPhoneTypeMask {
  public:
    explicit CSoftPhoneTypeMask(uint8_t* value) : m_pValue(value) {}

    // The check over all eight bytes comes out 0.
    BOOL IsValid() const;
    // The first slot from 0 to 10 with both bits set; SOFTPHONE_INDEX_NONE
    // when there is none.
    DWORD GetSelected() const;
    // Clears every slot's selected bit (supported bits stay), sets both bits
    // of slot i and renews the check byte. Every change writes the check
    // byte and zeros after it: the value it leaves is sound.
    void Select(DWORD i);
    void SetSupported(DWORD i);
    // Clears the supported bit of slot i (a selected bit stays).
    void ClearSupported(DWORD i);
    BOOL IsSupported(DWORD i) const;

  private:
    uint32_t Slots() const;
    void StoreSlots(uint32_t slots);

    uint8_t* m_pValue;
};
