// The IMM's compact form on the bus: Type, Message and Info in Param0..2,
// the part flags in Param3, and only the parts that are not all zero in the
// data (Str1, Str2, Str3, Data in that order, then the optional extra u32).
#pragma once

#include <cstdint>

#include "common/ibus.h"
#include "protocol/imm.h"

// Largest bus form: 28 + 3 * 32 + 512 + 4 = 640 bytes.
constexpr uint32_t kImmBusMaxSize = 640;

// The data part of imm's bus form into data (room for kImmBusMaxSize - 28
// bytes): returns its length and sets *flags (Param3).
uint32_t iBusInterMessagePackIMM(const IMM* imm, const uint32_t* extra, uint8_t* data,
                                 uint32_t* flags);
// A new bus message (reference count 1, owned by the caller) carrying imm;
// extra, when given, is appended with IMM_PART_EXTRA. Null when imm is null
// or the message cannot be made.
iBusMessage* iBusInterMessageConvertIMMToBus(iBus* bus, uint32_t address, uint32_t id,
                                             const uint32_t* extra, const IMM* imm);
// Fills imm from a header and the data_length bytes of data behind it; extra
// (when given) receives the extra u32 when the message has one. 1 on success;
// 0 when header or imm is null, or when Size or the data given does not
// cover every part that Param3 flags (no byte past them is read). A
// header-only message (Size 28) is complete whatever Param3 holds.
int iBusInterMessageConvertBusToIMM(const iBusMessageHeader* header, const uint8_t* data,
                                    uint32_t data_length, IMM* imm, uint32_t* extra);
// The same for a message of the bus.
int iBusInterMessageConvertBusToIMM(const iBusMessage* message, IMM* imm, uint32_t* extra);
// Converts, posts and releases its own reference: 1 posted, 0 not.
int iBusPostIMM(iBus* bus, uint32_t address, uint32_t id, const uint32_t* extra, const IMM* imm);
